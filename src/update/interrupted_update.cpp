#include "update/interrupted_update.h"

#include "platform/paths.h"
#include "platform/result.h"
#include "update/result_file.h"
#include "update/transaction.h"
#include "update/worker.h"
#include "update/worker_handoff.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;

using Outcome = std::expected<HandOff, HandOffFailure>;

std::unexpected<HandOffFailure> refused(std::string reason, bool tell_player = true) {
  return std::unexpected(HandOffFailure{std::move(reason), tell_player});
}

Outcome start_recovery_worker(const fs::path& executable, const fs::path& stage, const std::string& target,
                              bool tell_player) {
  auto worker = start_update_worker_from(executable, stage, target, WorkerMode::recover);
  if (!worker) return refused(worker.error(), tell_player);
  worker->release();  // it waits for this process to end, then restores the backups
  return HandOff::handed_over;
}

// Under the update lock, what the recovery worker would refuse is found here first, reading
// only: the worker refuses only after this process has ended, where nobody sees it. The target is
// checked before the backups so that a name the worker cannot start the launcher under reads as
// the hand-off's. A journal whose lock a running worker holds is handed over unchecked and its
// failures are not told to the player: reading the backups could race that worker, and whatever
// fails is that worker's to finish.
Outcome hand_over(const fs::path& executable, const fs::path& launcher_folder, bool locked) {
  auto journal = read_journal(launcher_folder);
  if (!journal) return refused(journal.error(), locked);
  const Transaction& transaction = journal->transaction;
  auto stage = resolve_update_stage(launcher_folder, transaction.stage);
  if (!stage) return refused(stage.error(), locked);
  if (locked) {
    if (!is_accepted_launcher_name(transaction.target)) return refused(kKeepLauncherNameText);
    if (auto verified = verify_backup_digests(*stage, transaction); !verified) return refused(verified.error());
  }
  auto handed = start_recovery_worker(executable, *stage, transaction.target, locked);
  if (!handed || !locked) return handed;
  // The last recovery of this very journal failed while it ran, where nobody saw it: the player
  // is told why at every start until a recovery succeeds, and each start tries again, so that a
  // cause mended meanwhile is taken up at once.
  if (auto failed = read_failed_recovery(launcher_folder, journal->digest)) {
    return std::unexpected(HandOffFailure{*failed, true, true});
  }
  return handed;
}

}  // namespace

Outcome hand_off_interrupted_update() {
  auto executable = platform::current_executable();
  if (!executable) return refused(executable.error());
  return hand_off_interrupted_update_of(*executable);
}

Outcome hand_off_interrupted_update_of(const fs::path& executable) {
  if (!executable.has_relative_path()) return refused("Missing launcher folder.");
  const fs::path launcher_folder = executable.parent_path();
  if (!journal_exists(launcher_folder)) return HandOff::no_journal;
  // Held through the checks and the worker's start, so that no other worker changes the folder
  // meanwhile; it goes with this call, before the process ends, which the worker waits for. Only
  // another holder is a live worker: a lock that no worker could take is told like a journal
  // that cannot be recovered, with nothing changed.
  auto lock = acquire_existing_update_lock(launcher_folder);
  if (!lock && !lock.error().held) return refused(lock.error().reason);
  return hand_over(executable, launcher_folder, lock.has_value());
}

std::string hand_off_failure_message(std::string_view reason) {
  // A system's error text, such as "No such file or directory (os error 2)", has no full stop.
  const bool ends_sentence = !reason.empty() && (reason.back() == '.' || reason.back() == '!' || reason.back() == '?');
  return "The launcher could not finish an interrupted update: " + std::string(reason) + (ends_sentence ? "" : ".") +
         " Reinstall the launcher to repair it.";
}

}  // namespace torvi::update

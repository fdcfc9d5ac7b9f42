#include "update/entry.h"

#include "common/result.h"
#include "platform/paths.h"
#include "update/handoff.h"
#include "update/transaction.h"
#include "update/worker.h"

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

// A journal that a running worker is working on is handed over unchecked: reading the backups
// could race that worker, and whatever fails here is that worker's to finish.
Outcome hand_over_unchecked(const fs::path& executable, const fs::path& launcher_folder) {
  auto transaction = read_journal(launcher_folder);
  if (!transaction) return refused(transaction.error(), false);
  auto stage = resolve_update_stage(launcher_folder, transaction->stage);
  if (!stage) return refused(stage.error(), false);
  return start_recovery_worker(executable, *stage, transaction->target, false);
}

// The recovery worker refuses only after this process has ended, where nobody sees it, so what
// it would refuse is found here first, reading only. The target is checked before the restore's
// own checks so that a name the worker cannot start the launcher under reads as the hand-off's.
Outcome check_and_hand_over(const fs::path& executable, const fs::path& launcher_folder) {
  auto transaction = read_journal(launcher_folder);
  if (!transaction) return refused(transaction.error());
  auto stage = resolve_update_stage(launcher_folder, transaction->stage);
  if (!stage) return refused(stage.error());
  if (!is_accepted_launcher_name(transaction->target)) return refused(kKeepLauncherNameText);
  if (auto verified = verify_launcher_backups(launcher_folder, *transaction); !verified) {
    return refused(verified.error());
  }
  return start_recovery_worker(executable, *stage, transaction->target, true);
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
  // meanwhile; it goes with this call, before the process ends, which the worker waits for.
  auto lock = acquire_existing_update_lock(launcher_folder);
  if (!lock) return hand_over_unchecked(executable, launcher_folder);
  return check_and_hand_over(executable, launcher_folder);
}

std::string hand_off_failure_message(std::string_view reason) {
  // A system's error text, such as "No such file or directory (os error 2)", has no full stop.
  const bool ends_sentence = !reason.empty() && (reason.back() == '.' || reason.back() == '!' || reason.back() == '?');
  return "The launcher could not finish an interrupted update: " + std::string(reason) + (ends_sentence ? "" : ".") +
         " Reinstall the launcher to repair it.";
}

}  // namespace torvi::update

#include "update/interrupted_update.h"

#include <optional>

#include "platform/file.h"
#include "platform/file_lock.h"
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

// Another holder of the update lock is a live worker, or a start handing the journal to one: the
// update is that worker's to finish or roll back. Nothing is started, so that nothing of it is
// touched (its marker, its running copy); a journal that cannot be read is still written to the
// standard error, as at every start, but not told to the player.
Outcome leave_to_live_worker(const fs::path& launcher_folder) {
  if (auto journal = read_journal(launcher_folder); !journal) return refused(journal.error(), false);
  return HandOff::handed_off;
}

// What the recovery worker would refuse is found here first, reading only: the worker refuses
// only after this process has ended, where nobody sees it. The target is checked before the
// backups so that a name the worker cannot start the launcher under reads as the hand-off's.
Result<fs::path> check_recoverable(const fs::path& launcher_folder, const Transaction& transaction) {
  auto stage = resolve_update_stage(launcher_folder, transaction.stage);
  if (!stage) return fail(stage.error());
  if (!is_accepted_launcher_name(transaction.target)) return fail(kKeepLauncherNameText);
  if (auto verified = verify_backup_digests(*stage, transaction); !verified) return fail(verified.error());
  return stage;
}

// Under the update lock (none yet when no lock file was there), so that no other worker changes
// the folder meanwhile; the lock goes on to the worker with no moment free.
Outcome hand_off_to_recovery_worker(const fs::path& executable, const fs::path& launcher_folder,
                                    std::optional<platform::ExclusiveFileLock> lock) {
  auto journal = read_journal(launcher_folder);
  if (!journal) return refused(journal.error());
  auto stage = check_recoverable(launcher_folder, journal->transaction);
  if (!stage) return refused(stage.error());
  if (!lock) {
    // Made only now that nothing stands in the way of the recovery.
    auto made = acquire_update_lock(launcher_folder);
    if (!made) return made.error().held ? Outcome(HandOff::handed_off) : refused(made.error().reason);
    lock.emplace(std::move(*made));
  }
  auto worker = start_update_worker_from(executable, *stage, journal->transaction.target, WorkerMode::recover, &*lock);
  if (!worker) return refused(worker.error());
  worker->release();  // it waits for this process to end, then restores the backups
  // The last recovery of this very journal failed: the player is told why at every start until a
  // recovery succeeds, and each start tries again, so that a cause mended meanwhile is taken up
  // at once.
  if (auto failed = read_failed_recovery(launcher_folder, journal->digest)) {
    return std::unexpected(HandOffFailure{*failed, true, true});
  }
  return HandOff::handed_off;
}

// A launcher started by a recovery worker that failed shows what it recorded for this journal.
Outcome tell_failed_recovery(const fs::path& launcher_folder) {
  auto journal = read_journal(launcher_folder);
  if (!journal) return refused(journal.error());
  if (auto failed = read_failed_recovery(launcher_folder, journal->digest)) return refused(*failed);
  // Nothing recorded for this journal: the record could not be written, or another start's
  // worker has taken the journal up since. There is nothing true to tell, and nothing is started.
  return HandOff::handed_off;
}

std::string_view advice_for(std::string_view reason) {
  switch (platform::failure_cause_of(reason)) {
    case platform::FailureCause::no_space:
      return "Free some disk space and start the launcher again.";
    case platform::FailureCause::not_writable:
      return "Make the launcher folder writable for your user and start the launcher again.";
    case platform::FailureCause::other:
      break;
  }
  // A file that is missing or broken.
  return "Reinstall the launcher to repair it.";
}

}  // namespace

Outcome hand_off_interrupted_update(HandOffMode mode) {
  auto executable = platform::current_executable();
  if (!executable) return refused(executable.error());
  return hand_off_interrupted_update_of(*executable, mode);
}

Outcome hand_off_interrupted_update_of(const fs::path& executable, HandOffMode mode) {
  if (!executable.has_relative_path()) return refused("Missing launcher folder.");
  const fs::path launcher_folder = executable.parent_path();
  if (!journal_exists(launcher_folder)) return HandOff::no_journal;
  if (mode == HandOffMode::tell_failed_recovery) return tell_failed_recovery(launcher_folder);
  // Only another holder is a live worker: a lock that no worker could take is told like a
  // journal that cannot be recovered, with nothing changed. A missing lock file is not made
  // before the checks have passed.
  auto lock = acquire_existing_update_lock(launcher_folder);
  if (!lock) return lock.error().held ? leave_to_live_worker(launcher_folder) : refused(lock.error().reason);
  return hand_off_to_recovery_worker(executable, launcher_folder, std::move(*lock));
}

std::string hand_off_failure_message(std::string_view reason) {
  // A system's error text, such as "No such file or directory (os error 2)", has no full stop.
  const bool ends_sentence = !reason.empty() && (reason.back() == '.' || reason.back() == '!' || reason.back() == '?');
  return "The launcher could not finish an interrupted update: " + std::string(reason) + (ends_sentence ? "" : ".") +
         " " + std::string(advice_for(reason));
}

}  // namespace torvi::update

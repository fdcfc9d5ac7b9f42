// The update transaction: backups of both executables, the journal that marks the replacement as
// not yet committed, the two replace-existing moves with retry, the restore from the backups, the
// recovery of an interrupted update and the update lock between workers.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/result.h"
#include "update/manifest.h"

namespace torvi::update {

inline constexpr const char* kJournalFileName = ".launcher-update-transaction.json";
inline constexpr const char* kJournalTemporaryName = ".launcher-update-transaction.tmp";
inline constexpr const char* kUpdateLockFileName = ".launcher-update.lock";
inline constexpr std::size_t kJournalMaxBytes = 4096;

inline constexpr const char* kInvalidJournalText = "Invalid update recovery journal.";
inline constexpr const char* kUpdateLockHeldText = "A launcher update is already applying. Wait for it to restart.";
inline constexpr const char* kUpdateLockNotFileText = "The update lock .launcher-update.lock is not a regular file.";
inline constexpr const char* kRolledBackText = "An interrupted update was rolled back. Check for updates to retry.";

// The journal: the stage folder's own name, the launcher executable's file name, and the digests
// of "previous-0.exe" (launcher backup) and "previous-1.exe" (service backup).
struct Transaction {
  std::string stage;
  std::string target;
  std::array<std::string, 2> hashes;
};

// Reads a journal: one object with exactly the three members in any order, or an array of the
// three values in that order. The error is a short technical reason.
Result<Transaction> parse_transaction(std::string_view bytes);
// Compact JSON, members in the order stage, target, hashes.
std::string serialize_transaction(const Transaction& transaction);

// How the executables are moved into place: the replace-existing move, tried again after a
// pause until it succeeds or the limit has passed. A move across mounts (`other_mount`) is not
// tried again: no wait makes it possible.
struct MoveRetry {
  std::function<platform::SystemResult<void>(const std::filesystem::path&, const std::filesystem::path&)> replace;
  std::chrono::milliseconds limit{20000};
  std::chrono::milliseconds pause{250};

  static MoveRetry standard();
};

Status replace_with_retry(const std::filesystem::path& source, const std::filesystem::path& destination,
                          const MoveRetry& retry = MoveRetry::standard());

// "Update failed: {update}. Recovery failed: {recovery}".
std::string format_recovery_failure(std::string_view update_failure, std::string_view recovery_failure);

// Why the update lock was not taken. Only another holder means that a live worker is at work:
// every other failure means that no worker can take the lock either, which is told as such.
struct UpdateLockFailure {
  bool held = false;   // another holder has it locked
  std::string reason;  // kUpdateLockHeldText when held, else why the lock file cannot be used
};
template <class T>
using UpdateLockResult = std::expected<T, UpdateLockFailure>;

// Holds ".launcher-update.lock" in the launcher folder, created when missing.
UpdateLockResult<platform::ExclusiveFileLock> acquire_update_lock(const std::filesystem::path& launcher_folder);
// The same for a check that must leave the launcher folder as it is: a missing lock file is not
// created, and nothing is held then; a folder where it could not be created fails.
UpdateLockResult<std::optional<platform::ExclusiveFileLock>> acquire_existing_update_lock(
    const std::filesystem::path& launcher_folder);
// The lock of an update worker: the one it was handed (kHandedUpdateLockVariable), which must be
// open on the lock file of `launcher_folder`, so that the lock is never free between the two
// processes (any failure then refuses the run); without one, acquire_update_lock.
UpdateLockResult<platform::ExclusiveFileLock> acquire_worker_update_lock(const std::filesystem::path& launcher_folder);
// Whether an update worker could take the lock file that is there now: it is taken and let go at
// once; a missing one passes if the worker could create it, and is not created. The failure's
// reason, held or not.
Status require_usable_update_lock(const std::filesystem::path& launcher_folder);

// Replaces the launcher executable `target` and the service executable in `launcher_folder` with
// the release staged in `stage`, backed up and journalled first. On success the result file is
// written; a message means the caller records it.
Status apply_launcher_update(const std::filesystem::path& launcher_folder, const std::filesystem::path& stage,
                             std::string_view target, const Release& release,
                             const MoveRetry& retry = MoveRetry::standard());

inline constexpr const char* kInvalidDestinationText = "Invalid update recovery destination.";
inline constexpr const char* kBackupChangedText = "An update backup failed verification.";

// Whether both backups in the resolved `stage` still have their journalled digests (compared
// byte for byte). Reads only.
Status verify_backup_digests(const std::filesystem::path& stage, const Transaction& transaction);

// Puts both backups of the journalled update back and removes the journal. Before it copies
// anything it checks that the target is an accepted name, that the stage resolves and that both
// backups pass verify_backup_digests.
Status restore_launcher_backups(const std::filesystem::path& launcher_folder, const Transaction& transaction,
                                const MoveRetry& retry = MoveRetry::standard());

// The recovery worker's work under the update lock that it holds: nothing without a journal;
// else restore the backups and record the rollback in the result file. A restore that fails is
// recorded there too, as the failed recovery of this journal, for a launcher to tell.
Status recover_interrupted_update(const std::filesystem::path& launcher_folder,
                                  const platform::ExclusiveFileLock& held_lock,
                                  const MoveRetry& retry = MoveRetry::standard());

// A journal as read: its content, and the SHA-256 of its bytes, which tells this journal apart
// from any other, also one that names the same stage.
struct Journal {
  Transaction transaction;
  std::string digest;
};

// Whether a journal lies in `launcher_folder` (its entry can be examined, following links).
bool journal_exists(const std::filesystem::path& launcher_folder);
// Reads the journal in `launcher_folder`: the system's error text when it cannot be read,
// kInvalidJournalText when it is too long or malformed.
Result<Journal> read_journal(const std::filesystem::path& launcher_folder);

}  // namespace torvi::update

#include "update/transaction.h"

#include <cstdlib>
#include <thread>

#include "common/crypto.h"
#include "common/files.h"
#include "common/json.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "update/crash_point.h"
#include "update/result_file.h"
#include "update/stage.h"
#include "update/worker.h"
#include "update/worker_handoff.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBackupNames[] = {"previous-0.exe", "previous-1.exe"};
constexpr const char* kRestoreNames[] = {"restore-0.exe", "restore-1.exe"};

// The executable's destinations: index 0 the launcher under its own name, 1 the service.
fs::path destination(const fs::path& launcher_folder, std::string_view target, int index) {
  return launcher_folder / (index == 0 ? fs::path(target) : fs::path(kServiceFileName));
}

// Copies one installed executable into the stage, flushed, and gives the copy's digest. A backup
// that could not be made is removed: nothing may use it, and on a full disk the result file needs
// its space.
Result<std::string> back_up(const fs::path& installed, const fs::path& backup) {
  auto hash = [&]() -> Result<std::string> {
    if (auto copied = copy_file_durably(installed, backup); !copied) return fail(copied.error());
    if (auto mode = platform::make_executable(backup); !mode) return fail(mode.error());
    return sha256_file_hex(backup);
  }();
  if (!hash) (void)remove_file(backup);
  return hash;
}

}  // namespace

Result<Transaction> parse_transaction(std::string_view bytes) {
  auto value = read_json(bytes, JsonReadOptions{.max_bytes = kJournalMaxBytes});
  if (!value) return fail(value.error());
  auto record = read_record(*value, {"stage", "target", "hashes"});
  if (!record) return fail(record.error());
  Transaction transaction;
  auto stage = as_string(*record->get("stage"));
  auto target = as_string(*record->get("target"));
  if (!stage || !target) return fail("stage and target must be strings");
  transaction.stage = *stage;
  transaction.target = *target;
  const nlohmann::json& hashes = *record->get("hashes");
  if (!hashes.is_array() || hashes.size() != 2) return fail("hashes must be an array of two strings");
  for (std::size_t i = 0; i < 2; ++i) {
    auto hash = as_string(hashes[i]);
    if (!hash) return fail("hashes must be an array of two strings");
    transaction.hashes[i] = *hash;
  }
  return transaction;
}

std::string serialize_transaction(const Transaction& transaction) {
  nlohmann::ordered_json value;
  value["stage"] = transaction.stage;
  value["target"] = transaction.target;
  value["hashes"] = nlohmann::ordered_json::array({transaction.hashes[0], transaction.hashes[1]});
  return write_json_ordered(value);
}

MoveRetry MoveRetry::standard() {
  return MoveRetry{[](const fs::path& source, const fs::path& destination) {
    return replace_file_keeping_kind(source, destination);
  }};
}

Status replace_with_retry(const fs::path& source, const fs::path& destination, const MoveRetry& retry) {
  const auto deadline = std::chrono::steady_clock::now() + retry.limit;
  for (;;) {
    auto moved = retry.replace(source, destination);
    if (moved) return {};
    if (moved.error().kind == ErrorKind::other_mount || std::chrono::steady_clock::now() >= deadline) {
      return fail(moved.error().text);
    }
    std::this_thread::sleep_for(retry.pause);
  }
}

std::string format_recovery_failure(std::string_view update_failure, std::string_view recovery_failure) {
  return "Update failed: " + std::string(update_failure) + ". Recovery failed: " + std::string(recovery_failure);
}

namespace {

UpdateLockFailure update_lock_failure(const platform::SystemError& error) {
  if (error.kind == ErrorKind::would_block) return UpdateLockFailure{true, kUpdateLockHeldText};
  return UpdateLockFailure{false,
                           std::string("The update lock ") + kUpdateLockFileName + " cannot be used: " + error.text};
}

// Takes the lock file in `launcher_folder`; without `create` a missing one is not created and
// nothing is held, but a folder where no worker could create it is told like a lock that cannot be
// opened: the worker would fail there where nobody sees it, unable to write its result beside it.
UpdateLockResult<std::optional<platform::ExclusiveFileLock>> take_update_lock(const fs::path& launcher_folder,
                                                                              bool create) {
  const fs::path path = launcher_folder / kUpdateLockFileName;
  // Told by what stands there: opening a link, a folder or a FIFO fails with a number that
  // says little to the player.
  auto kind = platform::lstat_kind(path);
  if (kind && *kind != EntryKind::regular) return std::unexpected(UpdateLockFailure{false, kUpdateLockNotFileText});
  auto lock = create ? platform::ExclusiveFileLock::acquire(path) : platform::ExclusiveFileLock::acquire_existing(path);
  if (lock) return std::optional(std::move(*lock));
  if (!create && lock.error().kind == ErrorKind::missing) {
    if (auto creatable = platform::ExclusiveFileLock::check_creatable(path); !creatable) {
      return std::unexpected(update_lock_failure(creatable.error()));
    }
    return std::nullopt;
  }
  return std::unexpected(update_lock_failure(lock.error()));
}

}  // namespace

UpdateLockResult<platform::ExclusiveFileLock> acquire_update_lock(const fs::path& launcher_folder) {
  auto lock = take_update_lock(launcher_folder, true);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::move(**lock);
}

UpdateLockResult<std::optional<platform::ExclusiveFileLock>> acquire_existing_update_lock(
    const fs::path& launcher_folder) {
  return take_update_lock(launcher_folder, false);
}

UpdateLockResult<platform::ExclusiveFileLock> acquire_worker_update_lock(const fs::path& launcher_folder) {
  const char* handed = std::getenv(kHandedUpdateLockVariable);
  if (handed == nullptr) return acquire_update_lock(launcher_folder);
  // Handed one, the worker holds that one or none: a lock taken anew would mean a moment free.
  if (std::string_view(handed) != std::to_string(platform::kPassedDescriptor)) {
    return std::unexpected(update_lock_failure(platform::system_error(ErrorKind::bad_descriptor)));
  }
  const fs::path lock_file = launcher_folder / kUpdateLockFileName;
  auto adopted = platform::ExclusiveFileLock::adopt(platform::kPassedDescriptor, lock_file);
  if (!adopted) return std::unexpected(update_lock_failure(adopted.error()));
  return std::move(*adopted);
}

Status require_usable_update_lock(const fs::path& launcher_folder) {
  auto lock = acquire_existing_update_lock(launcher_folder);
  if (!lock) return fail(lock.error().reason);
  return {};
}

bool journal_exists(const fs::path& launcher_folder) {
  return exists_following_links(launcher_folder / kJournalFileName);
}

Result<Journal> read_journal(const fs::path& launcher_folder) {
  // One byte past the limit is enough to tell a journal that is too long.
  auto bytes = read_file_prefix(launcher_folder / kJournalFileName, kJournalMaxBytes + 1);
  if (!bytes) return fail(bytes.error());
  if (bytes->size() > kJournalMaxBytes) return fail(kInvalidJournalText);
  auto transaction = parse_transaction(*bytes);
  if (!transaction) return fail(kInvalidJournalText);
  return Journal{std::move(*transaction), crypto::sha256_hex(*bytes)};
}

Status apply_launcher_update(const fs::path& launcher_folder, const fs::path& stage, std::string_view target,
                             const Release& release, const MoveRetry& retry) {
  for (const Artifact& artifact : release.files) {
    if (auto verified = verify_staged_artifact(stage / artifact.name, artifact); !verified) return verified;
    // The file is run from its new place once moved there.
    if (auto mode = platform::make_executable(stage / artifact.name); !mode) return mode;
  }

  Transaction transaction{stage.filename().string(), std::string(target), {}};
  for (int i = 0; i < 2; ++i) {
    auto hash = back_up(destination(launcher_folder, target, i), stage / kBackupNames[i]);
    if (!hash) return fail(hash.error());
    transaction.hashes[i] = *hash;
    crash_point(i == 0 ? "backup-0" : "backup-1");
  }
  // The backups' names must be on disk before a journal can point at them.
  if (auto flushed = flush_folder(stage); !flushed) return flushed;

  const fs::path temporary = launcher_folder / kJournalTemporaryName;
  const fs::path journal = launcher_folder / kJournalFileName;
  if (auto written = write_file_durably(temporary, serialize_transaction(transaction)); !written) return written;
  crash_point("journal-temporary");
  if (auto moved = replace_file(temporary, journal); !moved) return moved;
  crash_point("journal");

  Status moved = replace_with_retry(stage / release.files[0].name, destination(launcher_folder, target, 0), retry);
  if (moved) {
    crash_point("move-0");
    moved = replace_with_retry(stage / release.files[1].name, destination(launcher_folder, target, 1), retry);
    if (moved) crash_point("move-1");
  }
  if (!moved) {
    auto restored = restore_launcher_backups(launcher_folder, transaction, retry);
    if (!restored) return fail(format_recovery_failure(moved.error(), restored.error()));
    return fail("Update failed and the previous launcher was restored: " + moved.error());
  }

  if (auto removed = remove_file(journal); !removed) return removed;
  crash_point("journal-removed");
  auto recorded = write_update_result(launcher_folder, true, "Launcher updated to " + release.version + ".");
  if (recorded) crash_point("result");
  return recorded;
}

Status verify_backup_digests(const fs::path& stage, const Transaction& transaction) {
  for (int i = 0; i < 2; ++i) {
    auto hash = sha256_file_hex(stage / kBackupNames[i]);
    if (!hash) return fail(hash.error());
    if (*hash != transaction.hashes[i]) return fail(kBackupChangedText);
  }
  return {};
}

Status restore_launcher_backups(const fs::path& launcher_folder, const Transaction& transaction,
                                const MoveRetry& retry) {
  if (!is_accepted_launcher_name(transaction.target)) return fail(kInvalidDestinationText);
  auto stage = resolve_update_stage(launcher_folder, transaction.stage);
  if (!stage) return fail(stage.error());
  if (auto verified = verify_backup_digests(*stage, transaction); !verified) return verified;
  // The backups themselves stay, so an interrupted restore can run again.
  for (int i = 0; i < 2; ++i) {
    const fs::path copy = *stage / kRestoreNames[i];
    Status made = copy_file_durably(*stage / kBackupNames[i], copy);
    if (made) made = platform::make_executable(copy);
    if (!made) {
      (void)remove_file(copy);  // on a full disk the record of this failure needs its space
      return made;
    }
    if (auto moved = replace_with_retry(copy, destination(launcher_folder, transaction.target, i), retry); !moved) {
      return moved;
    }
    crash_point(i == 0 ? "restore-0" : "restore-1");
  }
  return remove_file(launcher_folder / kJournalFileName);
}

Status recover_interrupted_update(const fs::path& launcher_folder, const platform::ExclusiveFileLock& /*held_lock*/,
                                  const MoveRetry& retry) {
  if (!journal_exists(launcher_folder)) return {};
  auto journal = read_journal(launcher_folder);
  if (!journal) return fail(journal.error());
  if (auto restored = restore_launcher_backups(launcher_folder, journal->transaction, retry); !restored) {
    // Told from here by a launcher that the worker starts, and again by the next start that
    // finds the journal still there.
    (void)write_failed_recovery(launcher_folder, restored.error(), journal->digest);
    return restored;
  }
  return write_update_result(launcher_folder, false, kRolledBackText);
}

}  // namespace torvi::update

/*
 * Tests the launcher update transaction. A journal records the stage, the target and the digests
 * of the two installed executables. Moves go through a MoveRetry policy that retries within a
 * limit, and an update lock file guards the work. An apply installs a verified staged pair after
 * backing up the old one, and a rollback from the journal is done by the apply itself or later by
 * a recovery worker holding the lock. Tests swap in their own move function to make chosen moves
 * fail, and some use private mounts to get cross-device moves, read-only folders or a full disk.
 * Outcomes are read back from the update-result file.
 */
#include "update/transaction.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "platform/profile.h"
#include "support/private_mounts.h"
#include "support/temp_folder.h"
#include "update/result_file.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::read_text;
using torvi::test_support::TempFolder;
using torvi::test_support::write_text;

// Digits, a hyphen and digits; a stage with a letter is refused by the restore test below.
constexpr const char* kStageName = "1700000000000000000-4242";
// Fixed digests for cases where only the journal text matters, not the files.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A move that failed with an error of `kind`.
std::unexpected<platform::SystemError> move_failed(ErrorKind kind, std::string text) {
  // A failed SystemResult carrying the kind and text, so a fake move can report, for example,
  // busy.
  return std::unexpected(platform::SystemError{kind, std::move(text)});
}

// An executable's bytes: the ELF magic, a label, padding to at least 1024 bytes.
std::string executable_bytes(const std::string& label) {
  // The split literal stops "\x7f" from absorbing E as a hex digit.
  std::string bytes = std::string(
                          "\x7f"
                          "ELF",
                          4) +
                      label;
  // Pads every executable to exactly 2048 bytes, above the 1024-byte minimum, so labels only
  // change the content.
  bytes.resize(2048, '.');
  return bytes;
}

// The recovery worker's work, under the update lock that the worker holds.
Status recover(const fs::path& launcher_folder, const MoveRetry& retry = MoveRetry::standard()) {
  // Recovery receives the lock object, so it runs only while this folder's lock is held. A lock
  // that cannot be taken returns its reason instead.
  auto lock = acquire_update_lock(launcher_folder);
  if (!lock) return fail(lock.error().reason);
  return recover_interrupted_update(launcher_folder, *lock, retry);
}

TEST(JournalTest, WrittenFormIsCompactInDeclaredOrder) {
  // Serialized compact, in the order stage, target, hashes.
  Transaction transaction{kStageName, "Launcher.exe", {kHashA, kHashB}};
  EXPECT_EQ(serialize_transaction(transaction),
            std::string(R"({"stage":"1700000000000000000-4242","target":"Launcher.exe","hashes":[")") + kHashA +
                R"(",")" + kHashB + R"("]})");
  Transaction escaped{"1", "a\"b\\c", {"x", "y"}};
  // Quotes and backslashes in a value are escaped.
  EXPECT_EQ(serialize_transaction(escaped), R"({"stage":"1","target":"a\"b\\c","hashes":["x","y"]})");
}

TEST(JournalTest, ReadVariants) {
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  } cases[] = {
      {"declared order", R"({"stage":"1-2","target":"Launcher.exe","hashes":["A","b"]})", true},
      {"members reordered", R"({"hashes":["A","b"],"target":"Launcher.exe","stage":"1-2"})", true},
      {"white space around and inside",
       " \r\n\t{ \"stage\" : \"1-2\", \"target\":\"Launcher.exe\",\"hashes\":[\"A\" ,\"b\"] }\n", true},
      {"array form", R"(["1-2","Launcher.exe",["A","b"]])", true},
      {"extra member", R"({"stage":"1-2","target":"Launcher.exe","hashes":["A","b"],"x":1})", false},
      {"repeated member", R"({"stage":"1-2","stage":"1-2","target":"Launcher.exe","hashes":["A","b"]})", false},
      {"missing member", R"({"stage":"1-2","hashes":["A","b"]})", false},
      {"one hash", R"({"stage":"1-2","target":"Launcher.exe","hashes":["A"]})", false},
      {"three hashes", R"({"stage":"1-2","target":"Launcher.exe","hashes":["A","b","c"]})", false},
      {"hashes not strings", R"({"stage":"1-2","target":"Launcher.exe","hashes":[1,2]})", false},
      {"hashes an object", R"({"stage":"1-2","target":"Launcher.exe","hashes":{"0":"A","1":"b"}})", false},
      {"stage a number", R"({"stage":12,"target":"Launcher.exe","hashes":["A","b"]})", false},
      {"array of two", R"(["1-2","Launcher.exe"])", false},
      {"array of four", R"(["1-2","Launcher.exe",["A","b"],1])", false},
      {"array with one hash", R"(["1-2","Launcher.exe",["A"]])", false},
      {"something after it", R"({"stage":"1-2","target":"Launcher.exe","hashes":["A","b"]} {})", false},
      {"a string", R"("1-2")", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto read = parse_transaction(c.text);
    EXPECT_EQ(read.has_value(), c.valid) << c.what;
    if (read && c.valid) {
      EXPECT_EQ(read->stage, "1-2") << c.what;
      EXPECT_EQ(read->target, "Launcher.exe") << c.what;
      EXPECT_EQ(read->hashes[0], "A") << c.what;  // the digests are not examined when read
      EXPECT_EQ(read->hashes[1], "b") << c.what;
    }
  }
}

TEST(JournalTest, FileOf4096BytesIsReadAndOf4097IsInvalid) {
  TempFolder temp;
  const std::string body = R"({"stage":"1-2","target":"Launcher.exe","hashes":["A","b"]})";
  // 4096 bytes including the padding is read. The digest covers the whole file text, padding
  // included, so it names the exact bytes on disk.
  write_text(temp / kJournalFileName, body + std::string(4096 - body.size(), ' '));
  auto read = read_journal(temp.path());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->transaction.stage, "1-2");
  EXPECT_EQ(read->digest, crypto::sha256_hex(body + std::string(4096 - body.size(), ' ')));

  write_text(temp / kJournalFileName, body + std::string(4097 - body.size(), ' '));
  read = read_journal(temp.path());
  ASSERT_FALSE(read);
  // A file over the cap gets the same error as unreadable text.
  EXPECT_EQ(read.error(), kInvalidJournalText);

  write_text(temp / kJournalFileName, R"({"stage":"1-2"})");
  EXPECT_EQ(read_journal(temp.path()).error(), kInvalidJournalText);
}

TEST(FormatRecoveryFailureTest, UpdateFailureFirst) {
  // The update's error comes first, then the recovery's.
  EXPECT_EQ(format_recovery_failure("E1", "E2"), "Update failed: E1. Recovery failed: E2");
}

TEST(ReplaceWithRetryTest, RetriesEveryPauseUntilTheLimit) {
  TempFolder temp;
  int attempts = 0;
  // The fake move fails twice as busy and then performs the real move, so the third attempt
  // succeeds within the 2000 ms limit using 10 ms pauses.
  MoveRetry flaky{[&](const fs::path& from, const fs::path& to) -> platform::SystemResult<void> {
                    if (++attempts < 3) return move_failed(ErrorKind::busy, "busy " + std::to_string(attempts));
                    return replace_file_keeping_kind(from, to);
                  },
                  std::chrono::milliseconds(2000), std::chrono::milliseconds(10)};
  write_text(temp / "a", "new");
  write_text(temp / "b", "old");
  ASSERT_TRUE(replace_with_retry(temp / "a", temp / "b", flaky));
  EXPECT_EQ(attempts, 3);
  EXPECT_EQ(read_text(temp / "b"), "new");

  attempts = 0;
  // Every attempt fails, so retries run until the 200 ms limit with 50 ms pauses. The bounds of 3
  // to 6 attempts leave room for scheduling, and the error returned is the last attempt's text.
  MoveRetry stuck{[&](const fs::path&, const fs::path&) -> platform::SystemResult<void> {
                    return move_failed(ErrorKind::busy, "busy " + std::to_string(++attempts));
                  },
                  std::chrono::milliseconds(200), std::chrono::milliseconds(50)};
  auto begun = std::chrono::steady_clock::now();
  auto moved = replace_with_retry(temp / "b", temp / "c", stuck);
  ASSERT_FALSE(moved);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(200));
  EXPECT_EQ(moved.error(), "busy " + std::to_string(attempts));  // the last failure's text
  EXPECT_GE(attempts, 3);
  EXPECT_LE(attempts, 6);
}

// No wait makes a move across mounts possible: it fails at the first attempt, as the system's
// own move does between a folder and one bind-mounted beside it.
TEST(ReplaceWithRetryTest, MoveAcrossMountsFailsAtOnce) {
  TORVI_WITH_PRIVATE_MOUNTS();
  TempFolder temp;
  fs::create_directories(temp / "mounted");
  fs::create_directories(temp / "elsewhere");
  torvi::test_support::BindMount mount(temp / "elsewhere", temp / "mounted");
  ASSERT_EQ(mount.error(), "");
  write_text(temp / "mounted" / "a", "new");
  write_text(temp / "b", "old");

  int attempts = 0;
  // The real move reports a cross-device error, which is not retried despite the 20 s limit: one
  // attempt, and both files keep their content.
  MoveRetry counted{[&](const fs::path& from, const fs::path& to) {
                      ++attempts;
                      return replace_file_keeping_kind(from, to);
                    },
                    std::chrono::milliseconds(20000), std::chrono::milliseconds(250)};
  auto moved = replace_with_retry(temp / "mounted" / "a", temp / "b", counted);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Invalid cross-device link (os error 18)");
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(read_text(temp / "mounted" / "a"), "new");
  EXPECT_EQ(read_text(temp / "b"), "old");
}

TEST(UpdateLockTest, SecondHolderIsRefusedAndTheFileStays) {
  TempFolder temp;
  // The check succeeds when no lock file exists and creates none. The first acquire creates the
  // file.
  EXPECT_TRUE(require_usable_update_lock(temp.path()));  // none yet: the worker makes it
  EXPECT_FALSE(fs::exists(temp / kUpdateLockFileName));
  auto first = acquire_update_lock(temp.path());
  ASSERT_TRUE(first) << first.error().reason;
  auto second = acquire_update_lock(temp.path());
  ASSERT_FALSE(second);
  // `held` separates a live holder from a lock file that cannot be used.
  EXPECT_TRUE(second.error().held);
  EXPECT_EQ(second.error().reason, kUpdateLockHeldText);
  EXPECT_EQ(require_usable_update_lock(temp.path()).error(), kUpdateLockHeldText);
  // Releasing lets the lock be taken again, and the lock file stays behind as an empty regular
  // file.
  first->release();
  EXPECT_TRUE(acquire_update_lock(temp.path()));
  EXPECT_TRUE(require_usable_update_lock(temp.path()));
  EXPECT_TRUE(fs::is_regular_file(temp / kUpdateLockFileName));
  EXPECT_EQ(fs::file_size(temp / kUpdateLockFileName), 0u);
}

// A lock file that no worker can ever take is told as such, never taken for a live holder.
TEST(UpdateLockTest, LockFileThatIsNoRegularFileIsUnusableNotHeld) {
  TempFolder temp;
  write_text(temp / "target", "");
  const struct {
    const char* what;
    // A link, a FIFO and a folder are each refused as not a file by all three calls, with `held`
    // false.
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(temp / "target", at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }},
  };
  const fs::path lock = temp / "app" / kUpdateLockFileName;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty app folder so the previous kind does not linger.
    fs::remove_all(temp / "app");
    fs::create_directories(temp / "app");
    c.make(lock);
    // Recorded before the calls, so the final check shows none of them replaced or removed the
    // path. The link's target also stays empty.
    const auto kind = fs::symlink_status(lock).type();
    auto created = acquire_update_lock(temp / "app");
    ASSERT_FALSE(created);
    EXPECT_FALSE(created.error().held);
    EXPECT_EQ(created.error().reason, kUpdateLockNotFileText);
    auto existing = acquire_existing_update_lock(temp / "app");
    ASSERT_FALSE(existing);
    EXPECT_FALSE(existing.error().held);
    EXPECT_EQ(existing.error().reason, kUpdateLockNotFileText);
    EXPECT_EQ(require_usable_update_lock(temp / "app").error(), kUpdateLockNotFileText);
    EXPECT_EQ(fs::symlink_status(lock).type(), kind);
  }
  EXPECT_EQ(read_text(temp / "target"), "");
}

// A lock file on a read-only mount opens for reading only, and none can be created there: no
// worker could use either, and the check that creates nothing says so.
TEST(UpdateLockTest, LockOnAReadOnlyMountIsUnusableWithTheSystemsReason) {
  TORVI_WITH_PRIVATE_MOUNTS();
  const std::string reason =
      "The update lock .launcher-update.lock cannot be used: Read-only file system (os error 30)";
  // With or without an existing lock file, the read-only mount yields the system's reason. No lock
  // file is created when none was there.
  for (const bool lock_file : {true, false}) {
    SCOPED_TRACE(lock_file ? "a lock file there" : "no lock file");
    TempFolder temp;
    fs::create_directories(temp / "app");
    if (lock_file) write_text(temp / "app" / kUpdateLockFileName, "");
    torvi::test_support::BindMount mount(temp / "app", temp / "app");
    ASSERT_EQ(mount.error(), "");
    // Remounting the bind with these flags makes only this mount read-only.
    ASSERT_EQ(::mount(nullptr, (temp / "app").c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    auto existing = acquire_existing_update_lock(temp / "app");
    ASSERT_FALSE(existing);
    EXPECT_FALSE(existing.error().held);
    EXPECT_EQ(existing.error().reason, reason);
    EXPECT_EQ(require_usable_update_lock(temp / "app").error(), reason);
    EXPECT_EQ(fs::exists(temp / "app" / kUpdateLockFileName), lock_file);
  }
}

// A launcher folder with an installed pair and a stage holding a verified new pair.
class TransactionTest : public ::testing::Test {
 protected:
  // The launcher folder holds the old pair and the stage the new one. The release lists the new
  // files' sizes and digests so staged verification passes. The staged launcher gets owner
  // read/write only, so the applied test can show that the installed launcher ends with
  // kExecutableMode.
  void SetUp() override {
    fs::create_directories(stage);
    write_text(launcher / "Launcher.exe", old_launcher);
    write_text(launcher / kServiceFileName, old_service);
    write_text(stage / "Launcher.exe", new_launcher);
    write_text(stage / kServiceFileName, new_service);
    fs::permissions(stage / "Launcher.exe", fs::perms::owner_read | fs::perms::owner_write);
    release.version = "0.3.0";
    release.files = {{"Launcher.exe", new_launcher.size(), crypto::sha256_hex(new_launcher)},
                     {kServiceFileName, new_service.size(), crypto::sha256_hex(new_service)}};
  }

  // Fails every move onto `blocked` (within a short limit); other moves go through.
  MoveRetry blocking(std::vector<fs::path> blocked) {
    // `blocked` is captured by value and matched against the exact destination path. The 60 ms
    // limit with 20 ms pauses keeps the failing cases short.
    return MoveRetry{[blocked](const fs::path& from, const fs::path& to) -> platform::SystemResult<void> {
                       for (const auto& b : blocked) {
                         if (to == b) return move_failed(ErrorKind::busy, "Text file busy (os error 26)");
                       }
                       return replace_file_keeping_kind(from, to);
                     },
                     std::chrono::milliseconds(60), std::chrono::milliseconds(20)};
  }

  void expect_old_pair() {
    EXPECT_EQ(read_text(launcher / "Launcher.exe"), old_launcher);
    EXPECT_EQ(read_text(launcher / kServiceFileName), old_service);
  }

  Transaction journal_of_this_update() {
    // The journal this update should write holds the old pair's digests, which are the backups a
    // rollback restores.
    return Transaction{kStageName, "Launcher.exe", {crypto::sha256_hex(old_launcher), crypto::sha256_hex(old_service)}};
  }

  TempFolder temp;
  fs::path launcher = temp.path();
  fs::path stage = temp / ".launcher-updates" / kStageName;
  std::string old_launcher = executable_bytes("old launcher");
  std::string old_service = executable_bytes("old service");
  std::string new_launcher = executable_bytes("new launcher");
  std::string new_service = executable_bytes("new service");
  Release release;
};

TEST_F(TransactionTest, AppliedUpdateLeavesTheNewPairBackupsAndResult) {
  std::string journal_during_move;
  // Captures the journal text at the first move, showing that the journal is on disk before any
  // executable moves.
  MoveRetry watching{[&](const fs::path& from, const fs::path& to) -> platform::SystemResult<void> {
    if (journal_during_move.empty()) journal_during_move = read_text(launcher / kJournalFileName);
    return replace_file_keeping_kind(from, to);
  }};
  ASSERT_TRUE(apply_launcher_update(launcher, stage, "Launcher.exe", release, watching));

  EXPECT_EQ(journal_during_move, serialize_transaction(journal_of_this_update()));
  EXPECT_EQ(read_text(launcher / "Launcher.exe"), new_launcher);
  EXPECT_EQ(read_text(launcher / kServiceFileName), new_service);
  EXPECT_EQ(fs::status(launcher / "Launcher.exe").permissions(), platform::kExecutableMode);
  // The old launcher and service become previous-0.exe and previous-1.exe in the stage, and the
  // staged launcher was moved out.
  EXPECT_EQ(read_text(stage / "previous-0.exe"), old_launcher);
  EXPECT_EQ(read_text(stage / "previous-1.exe"), old_service);
  EXPECT_FALSE(fs::exists(stage / "Launcher.exe"));
  // On success both the journal and its temporary are gone, and a success result with the new
  // version is written.
  EXPECT_FALSE(fs::exists(launcher / kJournalFileName));
  EXPECT_FALSE(fs::exists(launcher / kJournalTemporaryName));
  EXPECT_EQ(read_text(launcher / kUpdateResultFileName), R"({"message":"Launcher updated to 0.3.0.","success":true})");
}

TEST_F(TransactionTest, StagedFileThatNoLongerMatchesChangesNothing) {
  // Changed after the release was listed, so verification fails before anything moves: no backups
  // and no journal.
  write_text(stage / kServiceFileName, executable_bytes("tampered"));
  auto applied = apply_launcher_update(launcher, stage, "Launcher.exe", release);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), std::string(kServiceFileName) + " failed verification. Nothing was installed.");
  expect_old_pair();
  EXPECT_FALSE(fs::exists(stage / "previous-0.exe"));
  EXPECT_FALSE(fs::exists(launcher / kJournalFileName));
}

TEST_F(TransactionTest, BackupThatCannotBeMadeLeavesTheExecutablesAndNoJournal) {
  // With the service missing its backup cannot be made. The system error is returned and no
  // journal exists, so backups are made before the journal.
  fs::remove(launcher / kServiceFileName);
  auto applied = apply_launcher_update(launcher, stage, "Launcher.exe", release);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_text(launcher / "Launcher.exe"), old_launcher);
  EXPECT_FALSE(fs::exists(launcher / kJournalFileName));
}

TEST_F(TransactionTest, ServiceThatCannotBeReplacedIsRolledBack) {
  // The launcher moves in, then the service move stays busy past the limit. The rollback puts the
  // launcher back and then hits the same blocked service.
  auto applied =
      apply_launcher_update(launcher, stage, "Launcher.exe", release, blocking({launcher / kServiceFileName}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "Update failed: Text file busy (os error 26). Recovery failed: Text file busy (os error 26)");
  // The restore put the launcher back and then failed on the same service: the journal stays.
  EXPECT_EQ(read_text(launcher / "Launcher.exe"), old_launcher);
  EXPECT_EQ(read_text(launcher / kServiceFileName), old_service);
  ASSERT_TRUE(fs::exists(launcher / kJournalFileName));

  // Released later, the recovery worker's restore completes it.
  ASSERT_TRUE(recover(launcher));
  expect_old_pair();
  EXPECT_FALSE(fs::exists(launcher / kJournalFileName));
  EXPECT_EQ(read_text(launcher / kUpdateResultFileName),
            std::string(R"({"message":")") + kRolledBackText + R"(","success":false})");
  EXPECT_TRUE(fs::exists(stage / "previous-0.exe"));  // backups are never moved
}

TEST_F(TransactionTest, ServiceReleasedBeforeTheRestoreGivesTheRestoredMessage) {
  int service_moves = 0;
  // Only a move of a file named like the service onto the service path fails. The restore copy has
  // another name, so the rollback goes through and yields the restored message.
  MoveRetry held_once{[&](const fs::path& from, const fs::path& to) -> platform::SystemResult<void> {
                        // The new service never moves in; the restore's copy does.
                        if (to == launcher / kServiceFileName && from.filename() == kServiceFileName) {
                          ++service_moves;
                          return move_failed(ErrorKind::not_permitted, "Operation not permitted (os error 1)");
                        }
                        return replace_file_keeping_kind(from, to);
                      },
                      std::chrono::milliseconds(60), std::chrono::milliseconds(20)};
  auto applied = apply_launcher_update(launcher, stage, "Launcher.exe", release, held_once);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(),
            "Update failed and the previous launcher was restored: Operation not permitted (os error 1)");
  // Retried at least twice within the 60 ms limit before the rollback began.
  EXPECT_GE(service_moves, 2);  // retried
  expect_old_pair();
  EXPECT_FALSE(fs::exists(launcher / kJournalFileName));
  EXPECT_FALSE(fs::exists(stage / "restore-1.exe"));  // moved over the service
}

// No window is open while the recovery worker runs: its failure is recorded against the journal
// it could not roll back, for the next start to tell, and the rollback's own record replaces it.
TEST_F(TransactionTest, FailedRecoveryIsRecordedForItsJournalUntilARecoverySucceeds) {
  const MoveRetry service_held = blocking({launcher / kServiceFileName});
  auto applied = apply_launcher_update(launcher, stage, "Launcher.exe", release, service_held);
  ASSERT_FALSE(applied);
  // As the apply worker records it: an apply's outcome, which is no failed recovery.
  ASSERT_TRUE(write_update_result(launcher, false, applied.error()));
  // The journal's digest is the key under which a failed recovery is recorded and looked up.
  const std::string digest = crypto::sha256_hex(read_text(launcher / kJournalFileName));
  EXPECT_EQ(read_failed_recovery(launcher, digest), std::nullopt);

  auto recovered = recover(launcher, service_held);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), "Text file busy (os error 26)");
  EXPECT_TRUE(fs::exists(launcher / kJournalFileName));
  // The failure is written with journal_sha256, message and success in name order, and the journal
  // stays for a later try.
  EXPECT_EQ(read_text(launcher / kUpdateResultFileName),
            R"({"journal_sha256":")" + digest + R"x(","message":"Text file busy (os error 26)","success":false})x");
  EXPECT_EQ(read_failed_recovery(launcher, digest), "Text file busy (os error 26)");
  // A record for one journal is not reported for any other digest.
  EXPECT_EQ(read_failed_recovery(launcher, crypto::sha256_hex("another journal")), std::nullopt);

  // A successful recovery replaces the failure's record with the rolled-back message, which has no
  // digest.
  ASSERT_TRUE(recover(launcher));
  expect_old_pair();
  EXPECT_EQ(read_failed_recovery(launcher, digest), std::nullopt);
  EXPECT_EQ(read_text(launcher / kUpdateResultFileName),
            std::string(R"({"message":")") + kRolledBackText + R"(","success":false})");
}

TEST_F(TransactionTest, RestoreChecksDestinationStageAndBothBackupsBeforeCopying) {
  ASSERT_TRUE(apply_launcher_update(launcher, stage, "Launcher.exe", release));
  // The journal file only has to exist here: restore_launcher_backups takes the transaction
  // directly. Its presence after each case shows a refused restore leaves it in place.
  write_text(launcher / kJournalFileName, "{}");

  struct Case {
    const char* what;
    Transaction transaction;
    std::string expected;
  } cases[] = {
      {"target not accepted",
       {kStageName, "launcher.exe", {crypto::sha256_hex(old_launcher), crypto::sha256_hex(old_service)}},
       "Invalid update recovery destination."},
      {"stage with a letter",
       {"12a", "Launcher.exe", {crypto::sha256_hex(old_launcher), crypto::sha256_hex(old_service)}},
       "Invalid update stage."},
      {"stage missing",
       {"99", "Launcher.exe", {crypto::sha256_hex(old_launcher), crypto::sha256_hex(old_service)}},
       "No such file or directory (os error 2)"},
      {"second backup changed",
       {kStageName, "Launcher.exe", {crypto::sha256_hex(old_launcher), kHashB}},
       "An update backup failed verification."},
      {"digest in upper case",
       {kStageName, "Launcher.exe", {crypto::sha256_hex(old_launcher), ""}},
       "An update backup failed verification."},
  };
  // The fifth case needs the real digest in upper case, so it is filled in after the array is
  // built. It shows that digests are compared as lowercase text.
  cases[4].transaction.hashes[1] = crypto::sha256_hex(old_service);
  for (char& c : cases[4].transaction.hashes[1]) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Every case fails before any copy is made: the installed launcher is still the new one, no
  // restore-0.exe exists, and the journal remains.
  for (const Case& c : cases) {
    auto restored = restore_launcher_backups(launcher, c.transaction);
    ASSERT_FALSE(restored) << c.what;
    EXPECT_EQ(restored.error(), c.expected) << c.what;
    EXPECT_EQ(read_text(launcher / "Launcher.exe"), new_launcher) << c.what;
    EXPECT_FALSE(fs::exists(stage / "restore-0.exe")) << c.what;
    EXPECT_TRUE(fs::exists(launcher / kJournalFileName)) << c.what;
  }
}

TEST_F(TransactionTest, RecoveryWithoutJournalDoesNothingAndAnInvalidJournalIsRefused) {
  // Without a journal, recovery succeeds and writes no result.
  ASSERT_TRUE(recover(launcher));
  EXPECT_FALSE(fs::exists(launcher / kUpdateResultFileName));

  // Malformed journal text is refused, and no result is written.
  write_text(launcher / kJournalFileName, "[]");
  EXPECT_EQ(recover(launcher).error(), kInvalidJournalText);
  EXPECT_FALSE(fs::exists(launcher / kUpdateResultFileName));
}

// Without a lock handed to it, a worker takes its own, and only while nobody else holds it.
TEST(UpdateLockTest, WorkerThatWasHandedNoLockTakesItsOwn) {
  TempFolder temp;
  auto held = acquire_update_lock(temp.path());
  ASSERT_TRUE(held);
  // A worker's own lock is refused while another holds it, and that is reported as held.
  auto refused = acquire_worker_update_lock(temp.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().held);
  EXPECT_EQ(refused.error().reason, kUpdateLockHeldText);
  held->release();
  auto own = acquire_worker_update_lock(temp.path());
  ASSERT_TRUE(own) << own.error().reason;
  // Once taken, the worker's lock blocks other holders.
  EXPECT_TRUE(acquire_update_lock(temp.path()).error().held);
}

// A disk with room for part of a restore copy only: the partial copy goes again, so that the
// failure's record finds the space it needs.
TEST(RecoveryOnAFullDiskTest, PartialRestoreCopyIsRemovedAndTheFailureRecorded) {
  TORVI_WITH_PRIVATE_MOUNTS();
  TempFolder temp;
  const fs::path launcher = temp / "app";
  fs::create_directories(launcher);
  // A 64 KiB tmpfs over the launcher folder. The destructor detaches it even when an assertion
  // ends the test early.
  ASSERT_EQ(::mount("tmpfs", launcher.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{launcher};

  // Pages in use: 4 KiB for each small file and 40 KiB for the launcher's backup, 8 KiB free.
  const fs::path stage = launcher / ".launcher-updates" / kStageName;
  // 2048 bytes plus 38912 padding makes a 40960-byte (40 KiB) backup, too large for the 8 KiB left
  // free.
  const std::string old_launcher = executable_bytes("old launcher") + std::string(40 * 1024 - 2048, '.');
  const std::string old_service = "old service";
  write_text(launcher / "Launcher.exe", "new launcher");
  write_text(launcher / kServiceFileName, "new service");
  write_text(stage / "previous-0.exe", old_launcher);
  write_text(stage / "previous-1.exe", old_service);
  // The journal as an apply would write it, with the backups' digests, so restore gets as far as
  // copying.
  const std::string journal = serialize_transaction(
      {kStageName, "Launcher.exe", {crypto::sha256_hex(old_launcher), crypto::sha256_hex(old_service)}});
  write_text(launcher / kJournalFileName, journal);

  // The restore-0 copy runs out of space. The partial copy is removed, the failure is recorded
  // under the journal's digest, and the launcher and journal are left as they were.
  auto recovered = recover(launcher);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), "No space left on device (os error 28)");
  EXPECT_FALSE(fs::exists(stage / "restore-0.exe"));
  EXPECT_EQ(read_failed_recovery(launcher, crypto::sha256_hex(journal)), "No space left on device (os error 28)");
  EXPECT_EQ(read_text(launcher / "Launcher.exe"), "new launcher");
  EXPECT_EQ(read_text(launcher / kJournalFileName), journal);
}

}  // namespace
}  // namespace torvi::update

/*
 * Tests the start-up hand-off of an interrupted update. When the launcher folder holds a journal,
 * hand_off_interrupted_update_of checks it against the hashed backups in its stage folder while
 * holding the update lock. It then starts a recovery worker that inherits that lock as descriptor
 * 3. The fixture builds a launcher folder with a shell script in place of the launcher and two
 * backups. The worker copy of that script records how it was started, so tests can check the
 * arguments, the inherited descriptor and the ready marker. Other tests cover refusals that must
 * leave the whole tree unchanged, a lock held by someone else, a lock path that is not a file,
 * failed recoveries recorded for a journal's digest, and the advice added to each failure message.
 */
#include "update/interrupted_update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "support/private_mounts.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"
#include "support/wait.h"
#include "update/result_file.h"
#include "update/transaction.h"
#include "update/worker_handoff.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::read_text;
using torvi::test_support::ScopedEnv;
using torvi::test_support::TempFolder;
using torvi::test_support::tree_snapshot;
using torvi::test_support::write_text;

// The stage folder's name as the journal records it. The fixture's backups live in the folder of
// this name under .launcher-updates.
constexpr const char* kStageName = "1700000000000000000-4242";

// Stands in for the launcher executable: its recovery copy records how it was started (its
// arguments, what its descriptor 3 is open on, the variable that names it) and reports ready at
// once; with TORVI_TEST_WORKER_PLAN=hold it then keeps running, holding what it was handed.
constexpr const char* kFakeLauncher = R"(#!/bin/sh
stage=$(dirname "$0")
printf '%s\n' "$0" "$@" > "$stage/args.txt"
readlink /proc/$$/fd/3 > "$stage/fd3.txt"
printf '%s' "$TORVI_UPDATE_LOCK_FD" > "$stage/variable.txt"
echo $$ > "$stage/pid.txt"
printf ready > "$stage/recovery-ready"
[ "$TORVI_TEST_WORKER_PLAN" = hold ] && exec sleep 600
exit 0
)";

// Goes through unsigned char because std::toupper is undefined for negative char values. Tests use
// it to build a digest that differs from the right one only in letter case.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// SetUp writes the fake launcher as the executable and two backups whose SHA-256 digests journal()
// records. So by default a written journal passes every backup check.
class StartUpHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(executable, kFakeLauncher);
    write_text(stage / "previous-0.exe", "old launcher");
    write_text(stage / "previous-1.exe", "old service");
  }

  Transaction journal() const {
    // The digests are listed in backup order: previous-0 (the launcher) first, then previous-1
    // (the service).
    return {kStageName, "Launcher.exe", {crypto::sha256_hex("old launcher"), crypto::sha256_hex("old service")}};
  }
  void write_journal(const Transaction& transaction) {
    write_text(launcher / kJournalFileName, serialize_transaction(transaction));
  }

  void TearDown() override {
    // A worker told to hold runs a 600-second sleep. Killing it here keeps it from outliving the
    // test.
    if (holding_worker > 0) ::kill(holding_worker, SIGKILL);
  }

  // The fake worker told to hold on, which runs until it is ended.
  void note_holding_worker() { holding_worker = std::stoi(read_text(stage / "pid.txt")); }
  void end_holding_worker() {
    // The ASSERT only ends this helper. The test that called it goes on.
    ASSERT_EQ(::kill(holding_worker, SIGKILL), 0);
    holding_worker = 0;
  }

  std::vector<std::string> worker_args() {
    // args.txt has one line per argument, and $0 (the path the worker was started from) comes
    // first.
    std::istringstream in(read_text(stage / "args.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempFolder temp;
  fs::path launcher = temp / "app";
  fs::path executable = launcher / "Launcher.exe";
  fs::path stage = launcher / ".launcher-updates" / kStageName;
  // Zero means no holding worker. TearDown uses this to skip the kill.
  pid_t holding_worker = 0;
};

TEST_F(StartUpHandOffTest, NoJournalStartsNormallyAndTouchesNothing) {
  const auto before = tree_snapshot(temp.path());
  auto handed = hand_off_interrupted_update_of(executable);
  // Without a journal there is nothing to hand off. The tree snapshot also proves that no lock
  // file was created.
  ASSERT_TRUE(handed);
  EXPECT_EQ(*handed, HandOff::no_journal);
  EXPECT_EQ(tree_snapshot(temp.path()), before);
}

// The lock taken for the checks goes on to the worker as its descriptor 3: when this start lets
// go of it, the worker still holds it, so that no start meanwhile takes the journal for nobody's.
TEST_F(StartUpHandOffTest, VerifiableJournalIsHandedToARecoveryWorkerThatKeepsTheLock) {
  write_journal(journal());
  ScopedEnv plan("TORVI_TEST_WORKER_PLAN", "hold");
  // The first pass finds a lock file already there. The second pass starts with the lock file
  // removed, so the hand-off has to create it.
  for (const bool lock_file : {true, false}) {
    SCOPED_TRACE(lock_file ? "lock file there" : "no lock file yet: made once the checks passed");
    if (lock_file) write_text(launcher / kUpdateLockFileName, "");
    auto handed = hand_off_interrupted_update_of(executable);
    ASSERT_TRUE(handed) << handed.error().reason;
    EXPECT_EQ(*handed, HandOff::handed_off);
    note_holding_worker();
    // The worker is started from its copy in the stage folder. It gets the recovery flag, this
    // process's pid and the target's file name.
    EXPECT_EQ(worker_args(),
              (std::vector<std::string>{(stage / "recovery-worker.exe").string(), "--recover-launcher-update",
                                        std::to_string(::getpid()), "Launcher.exe"}));
    // The worker's descriptor 3 points at the lock file, so the worker holds the lock this start
    // took.
    EXPECT_EQ(read_text(stage / "fd3.txt"), (launcher / kUpdateLockFileName).string() + "\n");
    EXPECT_EQ(read_text(stage / "variable.txt"), "3");
    auto meanwhile = acquire_update_lock(launcher);
    // The hand-off has already returned, yet the lock is still held, by the worker.
    ASSERT_FALSE(meanwhile);
    EXPECT_TRUE(meanwhile.error().held);

    // The worker's end lets it go.
    end_holding_worker();
    // The lock is released once the killed process's descriptor closes, which does not happen at
    // the instant of the kill. So the test polls.
    torvi::test_support::wait_until([&] { return acquire_update_lock(launcher).has_value(); }, "the lock to be free");
    // Removing the lock file gives the next pass a start with no lock file.
    fs::remove(launcher / kUpdateLockFileName);
  }
}

TEST_F(StartUpHandOffTest, WhatTheRecoveryWouldRefuseIsReportedBeforeAnythingChanges) {
  // A link to the real stage, named "555", for the case where the journal names a stage that is a
  // link.
  fs::create_directory_symlink(stage, launcher / ".launcher-updates" / "555");
  const std::string launcher_hash = crypto::sha256_hex("old launcher");
  const std::string service_hash = crypto::sha256_hex("old service");
  struct Case {
    const char* what;
    std::string journal;
    std::string reason;
  } cases[] = {
      {"malformed journal", R"({"stage":"1","target":"Launcher.exe"})", kInvalidJournalText},
      {"journal over 4096 bytes", std::string(4097, ' '), kInvalidJournalText},
      {"stage gone", serialize_transaction({"1700000000000000001-1", "Launcher.exe", {launcher_hash, service_hash}}),
       "No such file or directory (os error 2)"},
      {"stage that is a link", serialize_transaction({"555", "Launcher.exe", {launcher_hash, service_hash}}),
       "The update directory must be a regular folder."},
      {"target not accepted", serialize_transaction({kStageName, "launcher.exe", {launcher_hash, service_hash}}),
       kKeepLauncherNameText},
      {"launcher backup changed",
       serialize_transaction({kStageName, "Launcher.exe", {crypto::sha256_hex("other"), service_hash}}),
       kBackupChangedText},
      {"service backup changed",
       serialize_transaction({kStageName, "Launcher.exe", {launcher_hash, crypto::sha256_hex("other")}}),
       kBackupChangedText},
      {"digest in upper case",
       serialize_transaction({kStageName, "Launcher.exe", {launcher_hash, upper(service_hash)}}), kBackupChangedText},
  };
  // The lock file written in the second pass stays for all of that pass's cases. Each refusal is
  // checked both with and without it.
  for (bool lock_file : {false, true}) {
    if (lock_file) write_text(launcher / kUpdateLockFileName, "");
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (lock_file ? ", lock file present" : ""));
      write_text(launcher / kJournalFileName, c.journal);
      const auto before = tree_snapshot(temp.path());
      auto handed = hand_off_interrupted_update_of(executable);
      ASSERT_FALSE(handed);
      EXPECT_EQ(handed.error().reason, c.reason);
      EXPECT_TRUE(handed.error().tell_player);
      EXPECT_EQ(tree_snapshot(temp.path()), before);  // no worker copy, no lock file, no marker
    }
  }
}

TEST_F(StartUpHandOffTest, BackupThatCannotBeReadIsReported) {
  // Without the service backup its digest cannot be computed. The read error is told, and no
  // worker copy is made.
  fs::remove(stage / "previous-1.exe");
  write_journal(journal());
  auto handed = hand_off_interrupted_update_of(executable);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().reason, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(stage / "recovery-worker.exe"));
}

// Another holder is a live worker (or a start handing the journal to one): the update is left to
// it, and nothing of it is touched, neither its marker nor its running copy.
TEST_F(StartUpHandOffTest, JournalWhoseLockAnotherHoldsIsLeftToThatWorkerAndNothingIsStarted) {
  // The lock this test holds stands for a live worker or for another start that is handing off.
  auto held = acquire_update_lock(launcher);
  ASSERT_TRUE(held);
  Transaction changed = journal();
  // A journal that would be refused if it were checked. Its being handed off shows that the
  // backups are not checked while another holds the lock.
  changed.hashes[0] = upper(changed.hashes[0]);
  write_journal(changed);
  write_text(stage / "recovery-ready", "ready");
  // The marker and worker copy let the snapshot show that a running worker's files are left alone.
  write_text(stage / "recovery-worker.exe", "the running worker");
  const auto before = tree_snapshot(temp.path());
  auto handed = hand_off_interrupted_update_of(executable);
  ASSERT_TRUE(handed) << handed.error().reason;
  EXPECT_EQ(*handed, HandOff::handed_off);
  EXPECT_EQ(tree_snapshot(temp.path()), before);

  // A journal that does not parse is still refused while the lock is held. tell_player is false,
  // so the player is not shown it.
  write_text(launcher / kJournalFileName, "[]");
  handed = hand_off_interrupted_update_of(executable);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().reason, kInvalidJournalText);
  EXPECT_FALSE(handed.error().tell_player);
}

// Only another holder means a live worker: a lock file that no worker can take is told beside a
// journal that would be recoverable, and nothing is read, written or started.
TEST_F(StartUpHandOffTest, LockFileThatNoWorkerCanTakeIsToldAndChangesNothing) {
  write_journal(journal());
  // The target of the link case, so that the link is not dangling.
  write_text(temp / "target", "");
  const fs::path lock = launcher / kUpdateLockFileName;
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { fs::create_symlink(temp / "target", lock); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
      {"a folder", [&] { fs::create_directory(lock); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case made, whether that was a link, a FIFO or a folder.
    fs::remove_all(lock);
    c.make();
    // symlink_status reports the link itself, not its target. So the last check proves the link
    // was not replaced.
    const auto kind = fs::symlink_status(lock).type();
    const auto before = tree_snapshot(temp.path());
    auto handed = hand_off_interrupted_update_of(executable);
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().reason, kUpdateLockNotFileText);
    EXPECT_TRUE(handed.error().tell_player);
    EXPECT_EQ(tree_snapshot(temp.path()), before);
    EXPECT_EQ(fs::symlink_status(lock).type(), kind);
    EXPECT_FALSE(fs::exists(stage / "recovery-worker.exe"));
  }
}

// A recovery that failed while it ran is told at the next start of its journal, and that start
// tries again; a record of anything else is no reason to stop.
TEST_F(StartUpHandOffTest, FailedRecoveryOfThisJournalIsToldWhileANewWorkerTriesAgain) {
  write_journal(journal());
  // The digest of the journal's exact bytes ties a recorded failure to this journal.
  const std::string digest = crypto::sha256_hex(read_text(launcher / kJournalFileName));
  const std::string reason = "Operation not permitted (os error 1)";

  // An apply's failure written as an update result is not a failed recovery of this journal, so
  // the hand-off goes on.
  ASSERT_TRUE(write_update_result(launcher, false, "Update failed: E. Recovery failed: " + reason));
  auto handed = hand_off_interrupted_update_of(executable);
  ASSERT_TRUE(handed) << handed.error().reason;  // an apply's outcome
  // A failed recovery recorded for another journal's digest is ignored too.
  ASSERT_TRUE(write_failed_recovery(launcher, reason, crypto::sha256_hex("an earlier journal")));
  handed = hand_off_interrupted_update_of(executable);
  ASSERT_TRUE(handed) << handed.error().reason;

  ASSERT_TRUE(write_failed_recovery(launcher, reason, digest));
  // The marker is removed so that its return proves a new worker ran. Without the hold plan, the
  // fake worker exits at once.
  fs::remove(stage / "recovery-ready");
  handed = hand_off_interrupted_update_of(executable);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().reason, reason);
  EXPECT_TRUE(handed.error().tell_player);
  // retrying tells the caller that a new worker was started even though the failure is reported.
  EXPECT_TRUE(handed.error().retrying);
  EXPECT_TRUE(fs::exists(stage / "recovery-ready"));
  EXPECT_EQ(worker_args().at(1), "--recover-launcher-update");

  // While a worker holds the lock, that worker's outcome is awaited, not told.
  auto held = acquire_update_lock(launcher);
  ASSERT_TRUE(held);
  fs::remove(stage / "recovery-ready");
  // While the lock is held, the hand-off defers to its holder: no worker starts, so no marker
  // appears.
  handed = hand_off_interrupted_update_of(executable);
  ASSERT_TRUE(handed) << handed.error().reason;
  EXPECT_EQ(*handed, HandOff::handed_off);
  EXPECT_FALSE(fs::exists(stage / "recovery-ready"));
}

// The launcher that a failed recovery worker starts tells what it recorded for this journal and
// starts no worker, whoever holds the lock; with nothing recorded it has nothing to tell.
TEST_F(StartUpHandOffTest, LauncherStartedToTellAFailedRecoveryTellsItAndStartsNoWorker) {
  constexpr auto tell = HandOffMode::tell_failed_recovery;
  // In this mode, having no journal gives no_journal, as it does in the normal mode.
  auto handed = hand_off_interrupted_update_of(executable, tell);
  ASSERT_TRUE(handed);
  EXPECT_EQ(*handed, HandOff::no_journal);

  write_journal(journal());
  const std::string digest = crypto::sha256_hex(read_text(launcher / kJournalFileName));
  const std::string reason = "No space left on device (os error 28)";
  for (const bool lock_held : {false, true}) {
    SCOPED_TRACE(lock_held ? "a retrying worker holds the lock" : "the lock free");
    // The lock lives only for one pass of the loop. It is released when held goes out of scope.
    std::optional<platform::ExclusiveFileLock> held;
    if (lock_held) {
      auto lock = acquire_update_lock(launcher);
      ASSERT_TRUE(lock);
      held.emplace(std::move(*lock));
    }
    ASSERT_TRUE(write_failed_recovery(launcher, reason, digest));
    handed = hand_off_interrupted_update_of(executable, tell);
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error().reason, reason);
    EXPECT_TRUE(handed.error().tell_player);
    EXPECT_FALSE(handed.error().retrying);

    ASSERT_TRUE(write_failed_recovery(launcher, reason, crypto::sha256_hex("an earlier journal")));
    // A record for another journal leaves nothing to tell. In this mode no worker copy or marker
    // is made, whoever holds the lock.
    handed = hand_off_interrupted_update_of(executable, tell);
    ASSERT_TRUE(handed) << handed.error().reason;
    EXPECT_EQ(*handed, HandOff::handed_off);
    EXPECT_FALSE(fs::exists(stage / "recovery-worker.exe"));
    EXPECT_FALSE(fs::exists(stage / "recovery-ready"));
  }

  write_text(launcher / kJournalFileName, "[]");
  // Unlike a normal start under another's lock, this mode tells the player that the journal does
  // not parse.
  handed = hand_off_interrupted_update_of(executable, tell);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().reason, kInvalidJournalText);
  EXPECT_TRUE(handed.error().tell_player);
}

TEST(HandOffFailureTest, NoLauncherFolder) {
  // An empty path has no parent folder to look in.
  auto handed = hand_off_interrupted_update_of("");
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().reason, "Missing launcher folder.");
}

// The reason is told as it stands, with the advice that mends its cause: each reason here is what
// a real failure of that kind gives, the hand-off's own or the one a recovery recorded.
class HandOffAdviceTest : public StartUpHandOffTest {
 protected:
  void TearDown() override {
    // The base TearDown runs first and ends any holding worker. Then the immutable attribute is
    // cleared across the temporary tree so it can be deleted, with errors silenced when chattr has
    // nothing to do.
    StartUpHandOffTest::TearDown();
    std::system(("chattr -R -i '" + temp.path().string() + "' 2>/dev/null").c_str());
  }

  // What the start that a failed recovery worker makes tells, once the recovery has run.
  std::string recorded_failure_of_recovery() {
    // The texts "lock: ...", "the recovery succeeded" and "nothing recorded" never equal an
    // expected reason. So the case's ASSERT_EQ fails and shows what happened instead.
    auto lock = acquire_update_lock(launcher);
    if (!lock) return "lock: " + lock.error().reason;
    // One attempt with both waits set to zero, so the recovery fails at once instead of retrying.
    const MoveRetry once{MoveRetry::standard().replace, std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    if (recover_interrupted_update(launcher, *lock, once)) return "the recovery succeeded";
    // The lock is still held here, and the tell mode reports what the failed recovery recorded all
    // the same.
    auto handed = hand_off_interrupted_update_of(executable, HandOffMode::tell_failed_recovery);
    return handed ? "nothing recorded" : handed.error().reason;
  }
  std::string reason_of_hand_off() {
    auto handed = hand_off_interrupted_update_of(executable);
    return handed ? "handed off" : handed.error().reason;
  }

  static constexpr const char* kTold = "The launcher could not finish an interrupted update: ";
  static constexpr const char* kFreeSpace = "Free some disk space and start the launcher again.";
  static constexpr const char* kWritable =
      "Make the launcher folder writable for your user and start the launcher again.";
  static constexpr const char* kReinstall = "Reinstall the launcher to repair it.";
};

TEST_F(HandOffAdviceTest, AdviceFitsTheCauseOfARealFailure) {
  TORVI_WITH_PRIVATE_MOUNTS();
  write_journal(journal());
  const struct {
    const char* what;
    std::function<std::string()> fail;
    std::string reason;
    const char* advice;
  } cases[] = {
      {"a full disk",
       [&] {
         // 64 KiB, of which the old launcher's backup takes 40: its restore copy does not fit.
         fs::create_directories(temp / "full");
         // If the mount fails, the case returns "mount", and the ASSERT_EQ below shows that.
         if (::mount("tmpfs", (temp / "full").c_str(), "tmpfs", 0, "size=64k") != 0) return std::string("mount");
         const std::string big(40 * 1024, '.');
         // The journal records the digest of the 40 KiB backup, so the checks pass and the failure
         // comes only from the restore copy.
         write_text(temp / "full" / kJournalFileName,
                    serialize_transaction(
                        {kStageName, "Launcher.exe", {crypto::sha256_hex(big), crypto::sha256_hex("old service")}}));
         write_text(temp / "full" / ".launcher-updates" / kStageName / "previous-0.exe", big);
         write_text(temp / "full" / ".launcher-updates" / kStageName / "previous-1.exe", "old service");
         write_text(temp / "full" / "Launcher.exe", kFakeLauncher);
         write_text(temp / "full" / kServiceFileName, "new service");
         // The helpers read launcher and executable. They are pointed at the small filesystem for
         // this case and set back before the case returns.
         launcher = temp / "full";
         executable = launcher / "Launcher.exe";
         const std::string reason = recorded_failure_of_recovery();
         launcher = temp / "app";
         executable = launcher / "Launcher.exe";
         return reason;
       },
       "No space left on device (os error 28)", kFreeSpace},
      {"an immutable service",
       [&] {
         write_text(launcher / kServiceFileName, "new service");
         // An immutable file cannot be replaced even by its owner. So the recovery fails with
         // "Operation not permitted".
         if (std::system(("chattr +i '" + (launcher / kServiceFileName).string() + "'").c_str()) != 0) {
           return std::string("chattr");
         }
         const std::string reason = recorded_failure_of_recovery();
         // The attribute is cleared right away so that later cases can change the folder.
         std::system(("chattr -i '" + (launcher / kServiceFileName).string() + "'").c_str());
         return reason;
       },
       "Operation not permitted (os error 1)", kWritable},
      {"a read-only launcher folder",
       [&] {
         // The folder is bind-mounted onto itself, so that only this mount is remounted read-only.
         // The hand-off then fails when it tries to use the lock file.
         torvi::test_support::BindMount mount(launcher, launcher);
         if (!mount.error().empty()) return mount.error();
         ::mount(nullptr, launcher.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
         return reason_of_hand_off();
       },
       "The update lock .launcher-update.lock cannot be used: Read-only file system (os error 30)", kWritable},
      {"a missing backup",
       [&] {
         // The backup is moved back after the hand-off, so later cases find it again.
         fs::rename(stage / "previous-1.exe", stage / "away.exe");
         const std::string reason = reason_of_hand_off();
         fs::rename(stage / "away.exe", stage / "previous-1.exe");
         return reason;
       },
       "No such file or directory (os error 2)", kReinstall},
      {"a broken backup",
       [&] {
         // The backup's digest no longer matches the journal. This is the last case, so the backup
         // is not restored.
         write_text(stage / "previous-0.exe", "changed");
         return reason_of_hand_off();
       },
       kBackupChangedText, kReinstall},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reason = c.fail();
    ASSERT_EQ(reason, c.reason);
    // A reason that ends in a full stop is followed only by a space. "No space left on device (os
    // error 28)" ends in ")", so it gets ". " and then "Free some disk space and start the
    // launcher again."
    const bool has_stop = reason.back() == '.';
    EXPECT_EQ(hand_off_failure_message(reason), kTold + reason + (has_stop ? " " : ". ") + c.advice);
  }
}

}  // namespace
}  // namespace torvi::update

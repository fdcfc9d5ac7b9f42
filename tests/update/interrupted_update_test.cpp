#include "update/interrupted_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "support/temp_folder.h"
#include "update/worker_handoff.h"
#include "update/result_file.h"
#include "update/transaction.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::read_text;
using torvi::test_support::TempFolder;
using torvi::test_support::tree_snapshot;
using torvi::test_support::write_text;

constexpr const char* kStageName = "1700000000000000000-4242";

// Stands in for the launcher executable: its recovery copy records how it was started and
// reports ready at once.
constexpr const char* kFakeLauncher = R"(#!/bin/sh
stage=$(dirname "$0")
printf '%s\n' "$0" "$@" > "$stage/args.txt"
printf ready > "$stage/recovery-ready"
)";

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class StartUpHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(executable, kFakeLauncher);
    write_text(stage / "previous-0.exe", "old launcher");
    write_text(stage / "previous-1.exe", "old service");
  }

  Transaction journal() const {
    return {kStageName, "Launcher.exe", {crypto::sha256_hex("old launcher"), crypto::sha256_hex("old service")}};
  }
  void write_journal(const Transaction& transaction) {
    write_text(launcher / kJournalFileName, serialize_transaction(transaction));
  }

  std::vector<std::string> worker_args() {
    std::istringstream in(read_text(stage / "args.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempFolder temp;
  fs::path launcher = temp / "app";
  fs::path executable = launcher / "Launcher.exe";
  fs::path stage = launcher / ".launcher-updates" / kStageName;
};

TEST_F(StartUpHandOffTest, NoJournalStartsNormallyAndTouchesNothing) {
  const auto before = tree_snapshot(temp.path());
  auto handed = hand_off_interrupted_update_of(executable);
  ASSERT_TRUE(handed);
  EXPECT_EQ(*handed, HandOff::no_journal);
  EXPECT_EQ(tree_snapshot(temp.path()), before);
}

TEST_F(StartUpHandOffTest, VerifiableJournalIsHandedToARecoveryWorkerWithoutCreatingTheLock) {
  write_journal(journal());
  auto handed = hand_off_interrupted_update_of(executable);
  ASSERT_TRUE(handed) << handed.error().reason;
  EXPECT_EQ(*handed, HandOff::handed_over);
  EXPECT_EQ(worker_args(), (std::vector<std::string>{(stage / "recovery-worker.exe").string(),
                                                     "--recover-launcher-update", std::to_string(::getpid()),
                                                     "Launcher.exe"}));
  EXPECT_FALSE(fs::exists(launcher / kUpdateLockFileName));
  // The lock is not kept past the hand-off: the worker takes it once this process has ended.
  EXPECT_TRUE(acquire_update_lock(launcher));
}

TEST_F(StartUpHandOffTest, WhatTheRecoveryWouldRefuseIsReportedBeforeAnythingChanges) {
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
       serialize_transaction({kStageName, "Launcher.exe", {launcher_hash, upper(service_hash)}}),
       kBackupChangedText},
  };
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
  fs::remove(stage / "previous-1.exe");
  write_journal(journal());
  auto handed = hand_off_interrupted_update_of(executable);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().reason, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(stage / "recovery-worker.exe"));
}

TEST_F(StartUpHandOffTest, JournalOfAWorkerHoldingTheLockIsHandedOverUncheckedAndNeverShown) {
  auto held = acquire_update_lock(launcher);
  ASSERT_TRUE(held);
  Transaction changed = journal();
  changed.hashes[0] = upper(changed.hashes[0]);
  write_journal(changed);
  auto handed = hand_off_interrupted_update_of(executable);
  ASSERT_TRUE(handed) << handed.error().reason;
  EXPECT_EQ(*handed, HandOff::handed_over);
  EXPECT_TRUE(fs::exists(stage / "recovery-ready"));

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
    fs::remove_all(lock);
    c.make();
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
  const std::string digest = crypto::sha256_hex(read_text(launcher / kJournalFileName));
  const std::string reason = "Operation not permitted (os error 1)";

  ASSERT_TRUE(write_update_result(launcher, false, "Update failed: E. Recovery failed: " + reason));
  auto handed = hand_off_interrupted_update_of(executable);
  ASSERT_TRUE(handed) << handed.error().reason;  // an apply's outcome
  ASSERT_TRUE(write_failed_recovery(launcher, reason, crypto::sha256_hex("an earlier journal")));
  handed = hand_off_interrupted_update_of(executable);
  ASSERT_TRUE(handed) << handed.error().reason;

  ASSERT_TRUE(write_failed_recovery(launcher, reason, digest));
  fs::remove(stage / "recovery-ready");
  handed = hand_off_interrupted_update_of(executable);
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().reason, reason);
  EXPECT_TRUE(handed.error().tell_player);
  EXPECT_TRUE(handed.error().retrying);
  EXPECT_TRUE(fs::exists(stage / "recovery-ready"));
  EXPECT_EQ(worker_args().at(1), "--recover-launcher-update");

  // While a worker holds the lock, that worker's outcome is awaited, not told.
  auto held = acquire_update_lock(launcher);
  ASSERT_TRUE(held);
  handed = hand_off_interrupted_update_of(executable);
  ASSERT_TRUE(handed) << handed.error().reason;
  EXPECT_EQ(*handed, HandOff::handed_over);
}

TEST(HandOffFailureTest, NoLauncherFolderAndWhatThePlayerIsTold) {
  auto handed = hand_off_interrupted_update_of("");
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().reason, "Missing launcher folder.");
  EXPECT_EQ(hand_off_failure_message(kBackupChangedText),
            "The launcher could not finish an interrupted update: An update backup failed verification. "
            "Reinstall the launcher to repair it.");
  EXPECT_EQ(hand_off_failure_message("No such file or directory (os error 2)"),
            "The launcher could not finish an interrupted update: No such file or directory (os error 2). "
            "Reinstall the launcher to repair it.");
}

}  // namespace
}  // namespace torvi::update

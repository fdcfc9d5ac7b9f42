/*
 * Tests start_update_worker_from with a shell script given as the program to copy. The fixture
 * writes that script without execute bits and creates the stage folder. Each call copies it into
 * the stage as the worker, and the running copy records its arguments and pid there. It then
 * follows the plan in TORVI_TEST_WORKER_PLAN: write the marker its flag asks for, exit without
 * one, or hang. The tests check which launcher names are refused before anything is touched, the
 * copy and its arguments, stale and folder-shaped markers, and the ten-second wait for a worker
 * that never marks ready.
 */
#include "update/worker_handoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/profile.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::read_text;
using torvi::test_support::ScopedEnv;
using torvi::test_support::TempFolder;
using torvi::test_support::write_text;
using Clock = std::chrono::steady_clock;

// Stands in for the running executable: the copy records how it was started, then follows the
// plan in TORVI_TEST_WORKER_PLAN.
constexpr const char* kFakeWorker = R"(#!/bin/sh
stage=$(dirname "$0")
printf '%s\n' "$0" "$@" > "$stage/args.txt"
echo $$ > "$stage/pid.txt"
if [ "$1" = --apply-launcher-update ]; then marker=ready; else marker=recovery-ready; fi
case "$TORVI_TEST_WORKER_PLAN" in
  mark-and-exit) printf ready > "$stage/$marker"; exit 0 ;;
  exit) exit 3 ;;
  hang) exec sleep 60 ;;
esac
)";

// Gtest makes a new fixture, and so a new TempFolder, for each test, so every test starts from its
// own program.sh and an empty stage.
class WorkerHandOffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(temp / "program.sh", kFakeWorker);
    fs::permissions(temp / "program.sh", fs::perms::owner_read | fs::perms::owner_write);  // the copy gets 0755
    fs::create_directories(stage);
  }

  // The plan is in the environment only for this call, while the worker is launched; the script
  // reads it to choose what to do.
  Result<platform::ChildProcess> start(std::string_view name, WorkerMode mode, const char* plan) {
    ScopedEnv env("TORVI_TEST_WORKER_PLAN", std::string(plan));
    return start_update_worker_from(temp / "program.sh", stage, name, mode);
  }

  // The script prints $0 and then each argument on a line of its own, so element 0 is the path the
  // copy ran from.
  std::vector<std::string> recorded_args() {
    std::istringstream in(read_text(stage / "args.txt"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The hang plan uses exec, so the pid in pid.txt stays the sleeping process's. On Linux,
  // /proc/PID remains until that process has ended and been reaped.
  bool process_alive() {
    std::string pid = read_text(stage / "pid.txt");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    return fs::exists("/proc/" + pid);
  }

  TempFolder temp;
  fs::path stage = temp / ".launcher-updates" / "1700000000000000000-42";
};

// Matching is exact and case-sensitive: a change of case, a surrounding space, a path prefix, a
// missing extension or an empty name are all refused.
TEST(AcceptedLauncherNamesTest, OnlyTheFourNamesExactly) {
  for (const char* name :
       {"Launcher.exe", "TorviLauncher.exe", "torvi-kalde-launcher.exe", "torvi-mendar-launcher.exe"}) {
    EXPECT_TRUE(is_accepted_launcher_name(name)) << name;
  }
  for (const char* name : {"launcher.exe", "Launcher.EXE", " Launcher.exe", "Launcher.exe ", "./Launcher.exe",
                           "bin/Launcher.exe", "", "Launcher"}) {
    EXPECT_FALSE(is_accepted_launcher_name(name)) << name;
  }
}

// A refused name fails before the marker is cleared or the worker copied: the old ready marker
// keeps its text and no copy appears.
TEST_F(WorkerHandOffTest, RefusedNameTouchesNothing) {
  write_text(stage / "ready", "old");
  for (const char* name : {"launcher.exe", " Launcher.exe", "Launcher.exe "}) {
    auto started = start(name, WorkerMode::apply, "mark-and-exit");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), kKeepLauncherNameText);
  }
  EXPECT_FALSE(fs::exists(stage / "update-worker.exe"));
  EXPECT_EQ(read_text(stage / "ready"), "old");
}

TEST_F(WorkerHandOffTest, WorkerThatMarksReadyIsHandedBackWithTheFourArguments) {
  // Each mode has its own copy name, marker file and flag. The script picks its marker from the
  // flag it is given, so a wrong flag leaves the expected marker unwritten.
  struct Case {
    WorkerMode mode;
    const char* copy;
    const char* marker;
    const char* flag;
    const char* name;
  } cases[] = {
      {WorkerMode::apply, "update-worker.exe", "ready", "--apply-launcher-update", "Launcher.exe"},
      {WorkerMode::recover, "recovery-worker.exe", "recovery-ready", "--recover-launcher-update", "TorviLauncher.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copy);
    write_text(stage / c.copy, "an older worker copy");  // overwritten
    // The worker writes its marker and ends at once: the marker test comes first, so it counts.
    auto started = start(c.name, c.mode, "mark-and-exit");
    ASSERT_TRUE(started) << started.error();
    // Expected arguments: the copy's own path, the mode flag, this test process's pid as the
    // launcher's, then the launcher name.
    EXPECT_EQ(recorded_args(),
              (std::vector<std::string>{(stage / c.copy).string(), c.flag, std::to_string(::getpid()), c.name}));
    // The copy holds the program's bytes instead of the older text written above. It has the
    // executable mode even though the source lacked execute bits.
    EXPECT_EQ(read_text(stage / c.copy), read_text(temp / "program.sh"));
    EXPECT_EQ(fs::status(stage / c.copy).permissions(), platform::kExecutableMode);
    EXPECT_TRUE(fs::exists(stage / c.marker));
  }
}

// A leftover recovery-ready marker must not count. The hand-off removes it before launch, so a
// worker that exits with status 3 and writes nothing is reported not ready, and its exit is
// noticed before the deadline.
TEST_F(WorkerHandOffTest, StaleMarkerIsClearedAndAWorkerEndingWithoutOneIsNotReady) {
  write_text(stage / "recovery-ready", "ready");
  auto begun = Clock::now();
  auto started = start("Launcher.exe", WorkerMode::recover, "exit");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kWorkerNotReadyText);
  EXPECT_LT(Clock::now() - begun, std::chrono::seconds(8));  // not the 10-second deadline
  EXPECT_FALSE(fs::exists(stage / "recovery-ready"));
  EXPECT_TRUE(fs::exists(stage / "recovery-worker.exe"));  // never removed by the hand-off
}

// A folder where the ready marker goes makes the clearing step fail with the OS error text. Since
// no copy exists afterwards, clearing comes before copying.
TEST_F(WorkerHandOffTest, FolderUnderTheMarkerNameEndsBeforeAnythingStarts) {
  fs::create_directories(stage / "ready");
  auto started = start("Launcher.exe", WorkerMode::apply, "mark-and-exit");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(stage / "update-worker.exe"));
}

// The program file now holds text with no interpreter line. The copy is made and left in place,
// but it cannot be started.
TEST_F(WorkerHandOffTest, ProgramThatCannotRunIsNotStarted) {
  write_text(temp / "program.sh", "neither a script nor an executable");
  auto started = start("Launcher.exe", WorkerMode::apply, "mark-and-exit");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kWorkerNotStartedText);
  EXPECT_TRUE(fs::exists(stage / "update-worker.exe"));
}

// The worker execs a 60-second sleep and writes no marker. The hand-off gives up after at least
// ten seconds, well before the sleep would end, and the worker process is gone afterwards.
TEST_F(WorkerHandOffTest, WorkerThatHangsWithoutMarkerIsTerminatedAfterTenSeconds) {
  auto begun = Clock::now();
  auto started = start("Launcher.exe", WorkerMode::apply, "hang");
  auto took = Clock::now() - begun;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kWorkerNotReadyText);
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(30));  // not the worker's own end
  EXPECT_FALSE(process_alive());
}

}  // namespace
}  // namespace torvi::update

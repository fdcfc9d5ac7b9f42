#include "launcher/update_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "platform/process.h"
#include "support/fake_app.h"
#include "support/launcher_service_fixture.h"
#include "support/service_world.h"
#include "support/version.h"
#include "support/wait.h"
#include "update/stage.h"
#include "update/transaction.h"

namespace fs = std::filesystem;

namespace torvi::launcher {
namespace {

using test_support::kCurrentVersion;
using test_support::kLaterVersion;
using test_support::kNextVersion;

constexpr const char* kCloseTheGame = "Close the game before updating the launcher.";
constexpr const char* kCannotShutDown = "The launcher could not shut down safely. Close the game and retry.";

// A real child process standing in for the update worker.
class SleepingWorker : public update::StartedWorker {
 public:
  explicit SleepingWorker(platform::ChildProcess child) : child_(std::move(child)) {}
  void terminate() override {
    child_.terminate();
    terminated = true;
  }
  void release() override { released = true; }
  bool running() { return !child_.has_exited().value_or(true); }
  bool terminated = false;
  bool released = false;

 private:
  platform::ChildProcess child_;
};

// What the command holds of a worker that the test owns, so that a released worker outlives it.
class WorkerRef : public update::StartedWorker {
 public:
  explicit WorkerRef(SleepingWorker& worker) : worker_(worker) {}
  void terminate() override { worker_.terminate(); }
  void release() override { worker_.release(); }

 private:
  SleepingWorker& worker_;
};

class UpdateCommandsTest : public test_support::LauncherServiceTest {
 protected:
  void SetUp() override {
    LauncherServiceTest::SetUp();
    world_.attach(state_.service);
    fs::create_directories(launcher_folder());
    options_.executable = [this]() -> Result<fs::path> { return launcher_folder() / launcher_name_; };
    options_.hand_off = [this](const fs::path& stage,
                               const std::string& name) -> Result<std::unique_ptr<update::StartedWorker>> {
      ++hand_offs_;
      handed_stage_ = stage;
      handed_name_ = name;
      if (hand_off_failure_) return fail(*hand_off_failure_);
      auto child = platform::ChildProcess::spawn({"/bin/sleep", {"60"}, temp_.path(), {}});
      if (!child) return fail(child.error());
      owned_.push_back(std::make_unique<SleepingWorker>(std::move(*child)));
      worker_ = owned_.back().get();
      return std::unique_ptr<update::StartedWorker>(std::make_unique<WorkerRef>(*worker_));
    };
  }
  void TearDown() override {
    // The released workers are owned here; dropping them ends them.
    owned_.clear();
  }

  // On a copy of the options, so that installs on two threads share nothing they write.
  Status install() {
    update::InstallUpdateOptions options = options_;
    options.settings = settings_;
    return install_launcher_update(state_, *updates_, app_, options);
  }
  fs::path launcher_folder() const { return temp_ / "app"; }
  fs::path updates_folder() const { return launcher_folder() / ".launcher-updates"; }
  std::vector<fs::path> stages() const {
    std::vector<fs::path> found;
    if (!fs::exists(updates_folder())) return found;
    for (const auto& item : fs::directory_iterator(updates_folder())) found.push_back(item.path());
    std::sort(found.begin(), found.end());
    return found;
  }
  update::LauncherUpdateStatus record() const { return updates_->record->snapshot(); }
  std::vector<std::string> actions() const {
    std::vector<std::string> out;
    for (const auto& line : world_.requests()) out.push_back(nlohmann::json::parse(line)["action"]);
    return out;
  }
  void expect_failed(const Status& outcome, const std::string& message) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), message);
    EXPECT_EQ(record().phase, "error");
    EXPECT_EQ(record().message, message);
    EXPECT_FALSE(state_.operation_in_progress.load());
    EXPECT_FALSE(state_.exit_in_progress.load());
    EXPECT_EQ(app_.exit_code.load(), -1);
  }

  test_support::ServiceWorld world_;
  NativeState state_;
  std::shared_ptr<update::Updates> updates_ = update::create_updates("Check for launcher updates.");
  test_support::FakeApp app_;
  update::InstallUpdateOptions options_;
  std::string launcher_name_ = "Launcher.exe";
  std::optional<std::string> hand_off_failure_;
  int hand_offs_ = 0;
  fs::path handed_stage_;
  std::string handed_name_;
  SleepingWorker* worker_ = nullptr;
  std::vector<std::unique_ptr<SleepingWorker>> owned_;
};

TEST_F(UpdateCommandsTest, StagesVerifiesHandsOffAndExits) {
  const std::string envelope = publish(release(kNextVersion));
  auto service = start({"--fault", "slow"});

  // Progress as the page would see it while the download runs.
  std::atomic<bool> done{false};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::thread watcher([&] {
    while (!done.load()) {
      auto s = record();
      if (s.phase == "downloading") seen.emplace_back(s.downloaded, s.total);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto installed = install();
  done = true;
  watcher.join();
  ASSERT_TRUE(installed) << installed.error();

  const std::uint64_t first = fs::file_size(built("Launcher.exe"));
  const std::uint64_t total = first + fs::file_size(built("torvi-launcher-bridge.exe"));
  auto s = record();
  EXPECT_EQ(s.phase, "restarting");
  EXPECT_EQ(s.message, "Update verified. Restarting the launcher...");
  EXPECT_EQ(s.available_version, kNextVersion);
  EXPECT_EQ(s.downloaded, total);
  EXPECT_EQ(s.total, total);
  EXPECT_EQ(app_.exit_code.load(), 0);
  EXPECT_TRUE(state_.exit_in_progress.load());
  EXPECT_FALSE(state_.operation_in_progress.load());
  EXPECT_EQ(actions(), (std::vector<std::string>{"status", "status", "shutdown"}));
  ASSERT_NE(worker_, nullptr);
  EXPECT_TRUE(worker_->released);
  EXPECT_FALSE(worker_->terminated);
  EXPECT_TRUE(worker_->running());

  // The stage: "{nanoseconds}-{pid}", the manifest as received, both files verified and executable.
  auto found = stages();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(handed_stage_, found[0]);
  EXPECT_EQ(handed_name_, "Launcher.exe");
  EXPECT_TRUE(std::regex_match(found[0].filename().string(),
                               std::regex("[1-9][0-9]*-" + std::to_string(platform::current_process_id()))));
  EXPECT_EQ(test_support::read_text(found[0] / "manifest.json"), envelope);
  for (const char* name : {"Launcher.exe", "torvi-launcher-bridge.exe"}) {
    EXPECT_EQ(test_support::read_text(found[0] / name), test_support::read_text(built(name))) << name;
    EXPECT_EQ(fs::status(found[0] / name).permissions() & fs::perms::all, static_cast<fs::perms>(0755)) << name;
  }
  // Every request for a file names the release, its digest and its name, whole and without cache header.
  // The service writes a line once the body is sent, which may come after the client has it all.
  auto files = log_lines(*service, "/windows/launcher/releases/" + kNextVersion + "/");
  for (int i = 0; i < 200 && files.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    files = log_lines(*service, "/windows/launcher/releases/" + kNextVersion + "/");
  }
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[0].find("/Launcher.exe range=- status=200"), std::string::npos) << files[0];
  EXPECT_NE(files[1].find("/torvi-launcher-bridge.exe range=- status=200"), std::string::npos) << files[1];
  EXPECT_NE(files[0].find("cache-control=-"), std::string::npos) << files[0];

  // The counts rise to the first file's size, then on to the total, never beyond it.
  ASSERT_FALSE(seen.empty());
  bool reached_first = false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_LE(seen[i].first, seen[i].second);
    if (seen[i].second != 0) {
      EXPECT_EQ(seen[i].second, total);
    }
    if (i > 0) {
      EXPECT_GE(seen[i].first, seen[i - 1].first);
    }
    reached_first = reached_first || seen[i].first == first;
  }
  EXPECT_GT(seen.size(), 3u);
  EXPECT_TRUE(reached_first);
  owned_.clear();
}

TEST_F(UpdateCommandsTest, RefusedWhileAGameRunsWithoutAStage) {
  publish(release(kNextVersion));
  auto service = start();
  const char* scripts[] = {"running\n", "on status data {\"username\":\"player\"}\n",
                           "on status data {\"active_run\":\"false\"}\n", "on status data {\"active_run\":null}\n",
                           "on status data [false]\n"};
  for (const char* script : scripts) {
    test_support::ServiceWorld world;
    world.script(script);
    NativeState state;
    world.attach(state.service);
    options_.settings = settings_;
    auto outcome = install_launcher_update(state, *updates_, app_, options_);
    ASSERT_FALSE(outcome) << script;
    EXPECT_EQ(outcome.error(), kCloseTheGame) << script;
    EXPECT_EQ(record().phase, "error") << script;
    EXPECT_EQ(record().message, kCloseTheGame) << script;
    EXPECT_FALSE(state.operation_in_progress.load());
    EXPECT_FALSE(fs::exists(updates_folder())) << script;
  }
  EXPECT_TRUE(log_lines(*service, "/desktop-updates/").empty());

  // A game started during the download stops the update at the second check.
  world_.script("on 2 data {\"active_run\":true}\n");
  expect_failed(install(), kCloseTheGame);
  EXPECT_EQ(stages().size(), 1u);
  EXPECT_EQ(hand_offs_, 0);
}

TEST_F(UpdateCommandsTest, LauncherWhoseFileWasReplacedDoesNotUpdateOverIt) {
  publish(release(kNextVersion));
  auto service = start();

  // Replaced before the command: nothing is fetched or staged.
  options_.executable_replaced = [] { return Result<bool>(true); };
  expect_failed(install(), update::kLauncherReplacedText);
  EXPECT_FALSE(fs::exists(updates_folder()));
  EXPECT_TRUE(log_lines(*service, "/desktop-updates/").empty());

  // Replaced during the download: the stage stays, no worker takes over.
  int asked = 0;
  options_.executable_replaced = [&asked] { return Result<bool>(++asked > 1); };
  expect_failed(install(), update::kLauncherReplacedText);
  EXPECT_EQ(stages().size(), 1u);
  EXPECT_EQ(hand_offs_, 0);

  // When it cannot be told, the system's text.
  options_.executable_replaced = [] { return Result<bool>(fail("Permission denied (os error 13)")); };
  expect_failed(install(), "Permission denied (os error 13)");
  EXPECT_EQ(stages().size(), 1u);
}

TEST_F(UpdateCommandsTest, OneOperationAtATime) {
  publish(release(kNextVersion));
  auto service = start({"--fault", "slow", "--slow-ms", "40"});
  updates_->record->update([](update::LauncherUpdateStatus& s) {
    s.phase = "available";
    s.message = "Version " + kNextVersion + " is available.";
  });

  // A game install holds the operation flag.
  state_.operation_in_progress = true;
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), update::kLauncherUpdateAlreadyRunning);
  EXPECT_EQ(record().phase, "available");
  EXPECT_TRUE(state_.operation_in_progress.load());
  state_.operation_in_progress = false;

  // A second launcher update while the first downloads; the first is joined before anything is
  // asserted, so that a failure never leaves it running.
  Status first;
  std::atomic<bool> first_ended{false};
  std::jthread running([&] {
    first = install();
    first_ended = true;
  });
  test_support::wait_until([&] { return first_ended || record().phase == "downloading"; },
                           "the first update's download");
  auto second = install();
  const std::string phase_meanwhile = record().phase;
  running.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), update::kLauncherUpdateAlreadyRunning);
  EXPECT_EQ(phase_meanwhile, "downloading");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(record().phase, "restarting");
  EXPECT_EQ(stages().size(), 1u);
  owned_.clear();
}

// Once the worker has been handed the update the flag is free again, but the launcher is on its
// way out: a second update is asked to wait, as every other request is, and nothing more is
// fetched, asked of the service or started.
TEST_F(UpdateCommandsTest, SecondUpdateWhileTheFirstHandsOffIsAskedToWait) {
  publish(release(kNextVersion));
  auto service = start();
  auto first = install();
  ASSERT_TRUE(first) << first.error();
  const auto fetched = log_lines(*service, "/desktop-updates/").size();

  auto second = install();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Wait for the launcher update to finish.");
  EXPECT_EQ(hand_offs_, 1);
  EXPECT_EQ(actions(), (std::vector<std::string>{"status", "status", "shutdown"}));
  EXPECT_EQ(log_lines(*service, "/desktop-updates/").size(), fetched);
  EXPECT_EQ(stages().size(), 1u);
  EXPECT_EQ(record().phase, "restarting");
  EXPECT_TRUE(state_.exit_in_progress.load());
  EXPECT_FALSE(state_.operation_in_progress.load());
  ASSERT_NE(worker_, nullptr);
  EXPECT_FALSE(worker_->terminated);
  owned_.clear();

  // The same while the launcher exits on request.
  NativeState exiting;
  exiting.exit_in_progress = true;
  options_.settings = settings_;
  EXPECT_EQ(install_launcher_update(exiting, *updates_, app_, options_).error(),
            "Wait for the launcher update to finish.");
  EXPECT_TRUE(exiting.exit_in_progress.load());
}

// The apply worker takes the update lock before it reports ready: a lock it could not take is
// found before the download and again before the hand-off, and told as what it is.
TEST_F(UpdateCommandsTest, UpdateLockThatTheWorkerCouldNotTakeIsRefusedBeforeAnyDownload) {
  publish(release(kNextVersion));
  auto service = start();
  const fs::path lock = launcher_folder() / update::kUpdateLockFileName;

  fs::create_directory(lock);
  expect_failed(install(), update::kUpdateLockNotFileText);
  EXPECT_FALSE(fs::exists(updates_folder()));
  EXPECT_TRUE(log_lines(*service, "/desktop-updates/").empty());
  fs::remove(lock);

  auto held = update::acquire_update_lock(launcher_folder());
  ASSERT_TRUE(held);
  expect_failed(install(), update::kUpdateLockHeldText);
  EXPECT_FALSE(fs::exists(updates_folder()));
  held->release();
  fs::remove(lock);

  // Made unusable during the download: the stage stays, no worker is started.
  int asked = 0;
  options_.executable_replaced = [&]() -> Result<bool> {
    if (++asked == 2) {
      EXPECT_FALSE(fs::exists(lock));  // the launcher creates no lock file of its own
      fs::create_directory(lock);
    }
    return false;
  };
  expect_failed(install(), update::kUpdateLockNotFileText);
  EXPECT_EQ(stages().size(), 1u);
  EXPECT_EQ(hand_offs_, 0);
}

TEST_F(UpdateCommandsTest, DownloadFaults) {
  const auto published_release = release(kNextVersion);
  publish(published_release);
  const std::string launcher_digest = published_release.files[0].sha256;
  const std::string service_digest = published_release.files[1].sha256;
  const std::uint64_t launcher_size = published_release.files[0].size;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--fault", "extra-byte", "--fault-blob", launcher_digest}, "The CDN returned too much update data."},
      {{"--fault", "wrong-digest", "--fault-blob", service_digest},
       "torvi-launcher-bridge.exe failed verification. Nothing was installed."},
      {{"--fault", "truncate", "--fault-blob", launcher_digest},
       "Launcher.exe failed verification. Nothing was installed."},
      {{"--fault", "short-length"}, "The CDN returned an invalid update file."},
      {{"--fault", "unavailable"}, "The CDN returned an invalid update file."},
      {{"--fault", "drop", "--fault-blob", launcher_digest}, "The update download was interrupted. Try again."},
      {{"--manifest-status", "404"}, "The launcher update service is unavailable. Try again later."},
  };
  std::size_t attempts = 0;
  for (const Case& c : cases) {
    auto service = start(c.args);
    expect_failed(install(), c.message);
    EXPECT_EQ(hand_offs_, 0);
    if (c.args[0] != "--manifest-status") ++attempts;
  }
  // Every attempt kept its own stage, each with its manifest and what was downloaded.
  auto found = stages();
  ASSERT_EQ(found.size(), attempts);
  for (const auto& stage : found) EXPECT_TRUE(fs::exists(stage / "manifest.json")) << stage;
  // The overlong body: no more than the file's size reached the disk.
  EXPECT_LE(fs::file_size(found[0] / "Launcher.exe"), launcher_size);
  EXPECT_EQ(record().available_version, kNextVersion);
  EXPECT_EQ(record().total, published_release.files[0].size + published_release.files[1].size);
}

TEST_F(UpdateCommandsTest, ReleaseRefusals) {
  // Not newer than the running launcher: the last check's version stays.
  publish(release(kCurrentVersion));
  auto service = start();
  updates_->record->update([](update::LauncherUpdateStatus& s) { s.available_version = kLaterVersion; });
  expect_failed(install(), "The launcher is already up to date.");
  EXPECT_EQ(record().available_version, kLaterVersion);
  EXPECT_FALSE(fs::exists(updates_folder()));

  // Files that are not executables of this platform, with matching digests.
  test_support::write_text(built("Launcher.exe"), "MZ" + std::string(4000, 'x'));
  publish(release(kNextVersion));
  expect_failed(install(), "The downloaded file is not a Linux executable.");
}

TEST_F(UpdateCommandsTest, HandOffAndShutdownRefusals) {
  publish(release(kNextVersion));
  auto service = start();

  hand_off_failure_ = "Keep the executable named Launcher.exe to update it.";
  launcher_name_ = "launcher.exe";
  expect_failed(install(), "Keep the executable named Launcher.exe to update it.");
  EXPECT_EQ(handed_name_, "launcher.exe");
  hand_off_failure_.reset();
  launcher_name_ = "Launcher.exe";

  const char* scripts[] = {"on shutdown data {\"can_close\":false}\n", "on shutdown data {}\n",
                           "on shutdown data {\"can_close\":\"true\"}\n", "on shutdown error Not now.\n",
                           "on shutdown data [true]\n"};
  for (const char* script : scripts) {
    test_support::ServiceWorld world;
    world.script(script);
    NativeState state;
    world.attach(state.service);
    worker_ = nullptr;
    options_.settings = settings_;
    auto outcome = install_launcher_update(state, *updates_, app_, options_);
    ASSERT_FALSE(outcome) << script;
    EXPECT_EQ(outcome.error(), kCannotShutDown) << script;
    EXPECT_EQ(record().phase, "error");
    EXPECT_FALSE(state.operation_in_progress.load()) << script;
    EXPECT_FALSE(state.exit_in_progress.load()) << script;
    EXPECT_EQ(app_.exit_code.load(), -1);
    ASSERT_NE(worker_, nullptr) << script;
    EXPECT_TRUE(worker_->terminated) << script;
    EXPECT_FALSE(worker_->running()) << script;
  }
}

}  // namespace
}  // namespace torvi::launcher

#include "update/install_update.h"

#include <mutex>

#include "common/operation_guard.h"
#include "common/text.h"
#include "platform/paths.h"
#include "update/stage.h"
#include "update/transaction.h"
#include "update/worker_handoff.h"

namespace torvi::update {
namespace {

constexpr const char* kCloseTheGame = "Close the game before updating the launcher.";
constexpr const char* kMissingFolder = "Missing launcher folder.";
constexpr const char* kInvalidName = "Invalid launcher name.";
constexpr const char* kCannotShutDown = "The launcher could not shut down safely. Close the game and retry.";
constexpr const char* kDownloading = "Downloading and verifying the launcher update...";
constexpr const char* kRestarting = "Update verified. Restarting the launcher...";

// The apply worker, as the command's default hand-off.
class ApplyWorker final : public StartedWorker {
 public:
  explicit ApplyWorker(platform::ChildProcess child) : child_(std::move(child)) {}
  void terminate() override { child_.terminate(); }
  void release() override { child_.release(); }

 private:
  platform::ChildProcess child_;
};

Result<std::unique_ptr<StartedWorker>> hand_off_to_apply_worker(const std::filesystem::path& stage,
                                                                const std::string& launcher_name) {
  auto child = hand_off_to_update_worker(stage, launcher_name);
  if (!child) return fail(child.error());
  return std::make_unique<ApplyWorker>(std::move(*child));
}

struct LauncherFile {
  std::filesystem::path folder;
  std::string name;
};

Result<LauncherFile> locate_launcher(const InstallUpdateOptions& options) {
  auto executable = options.executable ? options.executable() : platform::current_executable();
  if (!executable) return fail(executable.error());
  if (!executable->has_parent_path() || !executable->has_filename()) return fail(kMissingFolder);
  std::string name = executable->filename().string();
  if (name.empty() || !is_valid_utf8(name)) return fail(kInvalidName);
  return LauncherFile{executable->parent_path(), std::move(name)};
}

// A launcher whose file was replaced since it started runs code that is no longer installed: it
// must not stage or hand off an update of the new file.
Status require_own_file(const InstallUpdateOptions& options) {
  auto replaced = options.executable_replaced ? options.executable_replaced() : platform::executable_replaced();
  if (!replaced) return fail(replaced.error());
  if (*replaced) return fail(kLauncherReplacedText);
  return {};
}

// What the launcher itself must still be for the update to go on, before the download and again
// before the hand-off: its own file, and a lock file that the apply worker can take, which it
// takes before it reports ready (a worker that cannot would only show as one that never became
// ready). A missing lock file is left for the worker to create, once it is known that it can.
Status require_update_preconditions(const InstallUpdateOptions& options, const LauncherFile& launcher) {
  if (auto own = require_own_file(options); !own) return own;
  return require_usable_update_lock(launcher.folder);
}

// One run of the command once it holds the operation flag.
class InstallRun {
 public:
  InstallRun(LauncherSide& launcher, const SharedFlags& flags, Updates& updates, const InstallUpdateOptions& options)
      : launcher_(launcher),
        flags_(flags),
        record_(updates.record),
        options_(options),
        service_(flags.service_lock, std::defer_lock) {}

  Status steps() {
    service_.lock();
    if (auto no_game = require_no_game(); !no_game) return no_game;
    service_.unlock();

    auto launcher = locate_launcher(options_);
    if (!launcher) return fail(launcher.error());
    if (auto ready = require_update_preconditions(options_, *launcher); !ready) return ready;

    set_launcher_update_status(*record_, "downloading", kDownloading);
    auto stage =
        catch_as_failure([&] { return download_launcher_release(launcher->folder, record_, options_.settings); });
    if (!stage) return fail(stage.error());

    // Held to the end: no other service request comes between this check and "shutdown".
    service_.lock();
    if (auto no_game = require_no_game(); !no_game) return no_game;
    // The file may have been replaced during the download, by another launcher's update.
    if (auto ready = require_update_preconditions(options_, *launcher); !ready) return ready;
    return hand_off(*stage, *launcher);
  }

  // Every failure after the flag was taken: published, the exit flag lowered, the service let go.
  void failed(const std::string& message) {
    set_launcher_update_status(*record_, "error", message);
    if (raised_exit_) flags_.exit_in_progress.store(false);
    if (service_.owns_lock()) service_.unlock();
  }

 private:
  Status require_no_game() {
    auto no_game = catch_as_failure([&] { return launcher_.no_game_runs(); });
    if (!no_game) return fail(no_game.error());
    if (!*no_game) return fail(kCloseTheGame);
    return {};
  }

  // The worker takes over, the service agrees to close, and the application exits.
  Status hand_off(const std::filesystem::path& stage, const LauncherFile& launcher) {
    flags_.exit_in_progress.store(true);
    raised_exit_ = true;
    auto worker = catch_as_failure([&]() -> Result<std::unique_ptr<StartedWorker>> {
      if (options_.hand_off) return options_.hand_off(stage, launcher.name);
      return hand_off_to_apply_worker(stage, launcher.name);
    });
    if (!worker) return fail(worker.error());

    auto may_close = catch_as_failure([&] { return launcher_.service_may_close(); });
    if (!may_close || !*may_close) {
      (*worker)->terminate();
      (*worker)->release();
      return fail(kCannotShutDown);
    }
    set_launcher_update_status(*record_, "restarting", kRestarting);
    launcher_.exit_application();
    (*worker)->release();
    service_.unlock();
    return {};
  }

  LauncherSide& launcher_;
  const SharedFlags& flags_;
  std::shared_ptr<LauncherUpdateRecord> record_;
  const InstallUpdateOptions& options_;
  std::unique_lock<FifoMutex> service_;
  bool raised_exit_ = false;
};

}  // namespace

Status install_launcher_update(LauncherSide& launcher, const SharedFlags& flags, Updates& updates,
                               const InstallUpdateOptions& options) {
  // Declared before the run, so every way out lets the service go before the flag.
  OperationGuard operation(flags.operation_in_progress);
  if (!operation.held()) return fail(kLauncherUpdateAlreadyRunning);
  // Looked at once the flag is held: an update that has handed off lowers the flag but leaves
  // the exit raised, so a second one would download again and start a second worker.
  if (flags.exit_in_progress.load()) return fail(kWaitForLauncherUpdate);
  InstallRun run(launcher, flags, updates, options);
  Status outcome = catch_as_failure([&] { return run.steps(); });
  if (!outcome) run.failed(outcome.error());
  return outcome;
}

}  // namespace torvi::update

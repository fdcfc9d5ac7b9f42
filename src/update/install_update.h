// The `install_launcher_update` command: no game may run, the release is downloaded and verified
// into a stage, an update worker takes over, the launcher service agrees to close, and the
// application exits so that the worker can replace the executables. What only the launcher knows
// (its service's answers and its exit) comes through LauncherSide.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/task_pool.h"
#include "platform/result.h"
#include "update/launcher_update_status.h"
#include "update/manifest.h"

namespace torvi::update {

inline constexpr const char* kLauncherUpdateAlreadyRunning = "A launcher update is already running.";
// While the launcher exits, for an update or on request, as the other commands answer then.
inline constexpr const char* kWaitForLauncherUpdate = "Wait for the launcher update to finish.";
inline constexpr const char* kLauncherReplacedText =
    "The launcher was replaced while it ran. Start the launcher again to update it.";

// The launcher around the command; each call is made with the service lock held.
class LauncherSide {
 public:
  virtual ~LauncherSide() = default;
  // The launcher service's "status": whether it says that no game runs, or the sentence of the
  // failed exchange.
  virtual Result<bool> no_game_runs() = 0;
  // The launcher service's "shutdown": true only when it agreed to close, or the sentence of the
  // failed exchange.
  virtual Result<bool> service_may_close() = 0;
  // Asks the application to exit with code 0.
  virtual void exit_application() = 0;
};

// The launcher's flags and lock that the command shares with its other operations.
struct SharedFlags {
  std::atomic<bool>& operation_in_progress;  // one long operation at a time
  std::atomic<bool>& exit_in_progress;       // raised while the launcher hands off to the worker
  FifoMutex& service_lock;                   // one exchange with the launcher service at a time
};

// The update worker once it has reported ready: ended when the launcher stays, let go when the
// launcher exits.
class StartedWorker {
 public:
  virtual ~StartedWorker() = default;
  virtual void terminate() = 0;
  virtual void release() = 0;
};

// Starts the worker from `stage` for the launcher file `launcher_name` and waits for its ready
// signal.
using WorkerHandOff = std::function<Result<std::unique_ptr<StartedWorker>>(const std::filesystem::path& stage,
                                                                           const std::string& launcher_name)>;

struct InstallUpdateOptions {
  LauncherUpdateSettings settings = launcher_update_settings_from_build();
  // The running executable; empty: the system's answer.
  std::function<Result<std::filesystem::path>()> executable;
  // Whether the executable's file was replaced since the launcher started; empty: the system's.
  std::function<Result<bool>()> executable_replaced;
  // Empty: the apply worker.
  WorkerHandOff hand_off;
};

// The command body, on a thread that may block. Success means the application is exiting.
Status install_launcher_update(LauncherSide& launcher, const SharedFlags& flags, Updates& updates,
                               const InstallUpdateOptions& options = {});

}  // namespace torvi::update

// The `install_launcher_update` command: no game may run, the release is downloaded and verified
// into a stage, an update worker takes over, the launcher service agrees to close, and the
// application exits so that the worker can replace the executables.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "launcher/app.h"
#include "launcher/state.h"
#include "update/manifest.h"
#include "update/launcher_update_status.h"

namespace torvi::launcher {

inline constexpr const char* kLauncherUpdateAlreadyRunning = "A launcher update is already running.";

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

struct LauncherUpdateOptions {
  update::LauncherUpdateSettings settings = update::launcher_update_settings_from_build();
  // The running executable; empty: the system's answer.
  std::function<Result<std::filesystem::path>()> executable;
  // Empty: the apply worker of the update subsystem.
  WorkerHandOff hand_off;
};

// The command body, on a thread that may block. Success means the application is exiting.
Status install_launcher_update(NativeState& state, update::Updates& updates, App& app,
                               const LauncherUpdateOptions& options = {});

}  // namespace torvi::launcher

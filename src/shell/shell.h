// The shell as the process entry sees it: the GTK + WebKitGTK window around the launcher's hooks,
// with the single-instance check, the tray and the event loop.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "platform/result.h"

namespace torvi::config {
struct ApplicationConfig;
class EmbeddedFileTable;
}  // namespace torvi::config

namespace torvi::shell {

struct ShellHooks {
  // A second start's whole argument list (program first) and working folder; main thread.
  std::function<void(launcher::App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // Runs once on the main thread after the hidden window exists, before any command.
  std::function<Status(launcher::App&)> setup;
  // Returns true to refuse the default handling (a refused close request keeps the window).
  std::function<bool(launcher::App&, const launcher::WindowEvent&)> on_window_event;
  // Returns false when the call is not one of the launcher's commands.
  std::function<bool(launcher::App&, launcher::CommandCall)> dispatch;
};

struct ShellOptions {
  std::vector<std::string> args;  // program first
  bool automation = false;        // honoured only by builds that allow automation
};

// Builds the shell and runs its event loop. A second start hands its arguments to the running
// launcher and yields 0 without creating a window. Gives the exit code the application asked
// for, or the shell's error when it could not be built or run.
Result<int> run_shell(const config::ApplicationConfig& config, const config::EmbeddedFileTable& files,
                      ShellHooks hooks, ShellOptions options);

}  // namespace torvi::shell

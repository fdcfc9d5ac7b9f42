// The shell as the process entry sees it: the GTK + WebKitGTK window around the launcher, with the
// single-instance check, the tray and the event loop.
//
// The shell runs the launcher itself (its setup step, its command dispatcher, its window-event and
// second-start handlers, over the launcher context the shell holds): it is the one layer that sees
// both the launcher and the GUI, so nothing but the launcher's inputs passes through the entry.
#pragma once

#include <string>
#include <vector>

#include "launcher/setup.h"
#include "platform/result.h"

namespace torvi::config {
struct ApplicationConfig;
class EmbeddedFileTable;
}  // namespace torvi::config

namespace torvi::shell {

struct ShellOptions {
  // What the launcher's setup step is given; its argument list (program first) is this start's.
  launcher::SetupInputs launcher;
  bool automation = false;  // honoured only by builds that allow automation
};

// Builds the shell and runs its event loop. A second start delivers its arguments to the running
// launcher and yields 0 without creating a window. Gives the exit code the application asked
// for, or the shell's error when it could not be built or run. A setup step that fails is told
// on standard error and in a message window, once the launcher's window has gone, and yields 1.
Result<int> run_shell(const config::ApplicationConfig& config, const config::EmbeddedFileTable& files,
                      ShellOptions options);

}  // namespace torvi::shell

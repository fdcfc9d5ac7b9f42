// Hiding to the tray instead of closing, the second start's wishes, showing the window, and the
// graceful exit that asks the service whether the launcher may close.
#pragma once

#include <string>
#include <vector>

#include "launcher/app.h"
#include "launcher/command_entry.h"
#include "launcher/context.h"
#include "launcher/service_bridge.h"

namespace torvi::launcher {

// Hides the window "main" when the tray icon is shown on the desktop, else minimizes it (main
// thread).
void hide_to_tray(App& app);

// The end of a start with "--background" (main thread): the window stays hidden when the tray
// icon is shown on the desktop, else it is shown minimized, so that it can be found.
void keep_in_background(App& app);

// Something on the desktop came to show the tray icon, or nothing has for a while (main thread):
// a window minimized only for want of a tray goes back to it, and a hidden window is shown
// minimized, so that the launcher can always be found.
void on_tray_shown(App& app, bool shown);

// The shell's window-event hook (main thread). A close request is refused and the window hidden;
// gives true when the default handling is refused.
bool on_window_event(App& app, const WindowEvent& event);

// The single-instance callback (main thread): "--quit" starts the graceful exit as a task of its
// own, "--background" does nothing, anything else shows the window.
void on_second_instance(App& app, const LauncherContext& context, const std::vector<std::string>& args,
                        const std::string& working_folder);

// Shows, unminimizes and focuses the window "main" (main thread).
void show_main_window(App& app);

// The commands; both answer null. Callable from any thread: window requests go to the main
// thread. `exit_launcher` returns once the graceful exit has run.
void close_launcher(App& app);
void exit_launcher(App& app, NativeState& state);

// Ends in an exit request to the shell or with the launcher still running. Blocks while it waits
// for the service lock and the "shutdown" exchange; run it off the main thread.
void run_graceful_exit(App& app, NativeState& state, const ServiceRequestOptions& options = {});

// The table entries of `close_launcher` and `exit_launcher`, both tasks.
std::vector<CommandEntry> window_commands();

}  // namespace torvi::launcher

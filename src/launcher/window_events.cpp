/*
 * Keeps the launcher reachable and ends it on request: a close hides the window when a tray host
 * shows the icon and minimizes it otherwise, a second start shows or quits it, and the graceful
 * exit asks the service before exiting. Off the main thread, window work and the exit request
 * reach the shell only through post_to_main.
 */
#include "launcher/window_events.h"

#include <memory>
#include <mutex>

#include "common/task_pool.h"
#include "launcher/setup.h"
#include "launcher/tray.h"

namespace torvi::launcher {
namespace {

// Captures app by reference, so the App must outlive the posted call; these helpers let
// run_graceful_exit, which runs on a task thread, act on the main thread.
void show_from_task(App& app) {
  app.post_to_main([&app] { show_main_window(app); });
}

void exit_from_task(App& app) {
  app.post_to_main([&app] { app.request_exit(0); });
}

}  // namespace

void hide_to_tray(App& app) {
  // Without a tray host nothing would lead back to a hidden window: it is minimized instead.
  if (app.tray().shown_on_desktop()) {
    app.hide_window();
  } else {
    app.minimize_window();
  }
}

void keep_in_background(App& app) {
  if (!app.tray().shown_on_desktop()) app.show_window_minimized();
}

void on_tray_shown(App& app, bool shown) {
  if (!shown) {
    app.show_window_minimized();
  } else if (app.minimized_in_place_of_hidden()) {
    app.hide_window();
  }
}

bool on_window_event(App& app, const WindowEvent& event) {
  if (event.kind != WindowEventKind::close_requested) return false;
  hide_to_tray(app);
  return true;
}

void on_second_instance(App& app, const LauncherContext& context, const std::vector<std::string>& args,
                        const std::string&) {
  // Checked before "--background", so a start with both quits; the task copies context.native, not
  // the context.
  if (has_argument(args, "--quit")) {
    // Detached: nothing waits for the exit; the future is dropped.
    (void)app.tasks().spawn_blocking([&app, native = context.native] { run_graceful_exit(app, *native); });
    return;
  }
  if (has_argument(args, "--background")) return;
  show_main_window(app);
}

void show_main_window(App& app) {
  app.show_window();
  app.unminimize_window();
  app.focus_window();
}

void close_launcher(App& app) {
  app.post_to_main([&app] { hide_to_tray(app); });
}

void exit_launcher(App& app, NativeState& state) { run_graceful_exit(app, state); }

void run_graceful_exit(App& app, NativeState& state, const ServiceRequestOptions& options) {
  // An operation in progress refuses the exit: the window is shown and exit_in_progress is left
  // untouched.
  if (state.operation_in_progress.load()) {
    show_from_task(app);
    return;
  }
  // Only the first caller goes on; a concurrent or later call returns at once. The flag is cleared
  // again only when the service refuses, so after an exit request it stays set.
  if (state.exit_in_progress.exchange(true)) return;

  bool connected;
  {
    std::lock_guard lock(state.service_lock);
    connected = state.service.connection != nullptr;
  }
  if (!connected) {
    exit_from_task(app);
    return;
  }

  Result<nlohmann::json> reply = fail("");
  {
    std::lock_guard lock(state.service_lock);
    reply = send_service_request(state.service, "shutdown", nlohmann::json::object(), options);
  }
  // Only an explicit can_close false keeps the launcher running; a failed exchange, a non-object
  // reply or a missing or non-boolean member exits, the opposite default from the update's
  // service_may_close.
  if (reply && reply->is_object()) {
    auto found = reply->find("can_close");
    if (found != reply->end() && found->is_boolean() && !found->get<bool>()) {
      show_from_task(app);
      state.exit_in_progress.store(false);
      return;
    }
  }
  exit_from_task(app);
}

std::vector<CommandEntry> window_commands() {
  return {
      {"close_launcher",
       false,
       {},
       [](App& app, const LauncherContext&, const nlohmann::json&) -> Result<std::string> {
         close_launcher(app);
         return std::string(kNullAnswer);
       }},
      {"exit_launcher",
       false,
       {},
       [](App& app, const LauncherContext& context, const nlohmann::json&) -> Result<std::string> {
         exit_launcher(app, *context.native);
         return std::string(kNullAnswer);
       }},
  };
}

}  // namespace torvi::launcher

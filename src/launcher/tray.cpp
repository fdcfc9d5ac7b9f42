// The launcher's tray: its menu and icon, and what a click on either does.
#include "launcher/tray.h"

#include <memory>

#include "common/task_pool.h"
#include "launcher/context.h"
#include "launcher/startup.h"
#include "launcher/window_events.h"

namespace torvi::launcher {

Status build_tray_menu(App& app) {
  using Item = TrayMenuItem;
  return app.tray().build_menu({{Item::Kind::plain, "open", "Open Torvi Kalde"},
                                {Item::Kind::check, kStartupItemId, "Start with Windows"},
                                {Item::Kind::separator, "", ""},
                                {Item::Kind::plain, "exit", "Exit launcher"}});
}

Status build_tray_icon(App& app, const LauncherContext& context) {
  TrayIconSettings icon;
  icon.id = "torvi-kalde-tray";
  icon.tooltip = "Torvi Kalde Launcher";
  icon.menu_on_left_click = false;
  icon.on_menu = [&app, context](const std::string& item_id) { on_tray_menu_event(app, context, item_id); };
  icon.on_icon = [&app](TrayIconEvent event) { on_tray_icon_event(app, event); };
  icon.on_shown = [&app](bool shown) { on_tray_shown(app, shown); };
  return app.tray().build_icon(std::move(icon));
}

void on_tray_menu_event(App& app, const LauncherContext& context, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == kStartupItemId) {
    DesktopState& desktop = *context.desktop;
    // The click has already flipped the mark; the entry's own state decides.
    auto enabled = is_startup_enabled(*desktop.store);
    if (!enabled || !set_startup(app, desktop, !*enabled)) show_main_window(app);
  } else if (item_id == "exit") {
    // Detached: the event loop goes on while the service is asked.
    (void)app.tasks().spawn_blocking([&app, native = context.native] { run_graceful_exit(app, *native); });
  }
}

void on_tray_icon_event(App& app, TrayIconEvent event) {
  if (event.kind == TrayIconEventKind::click && event.button == TrayButton::left &&
      event.state == TrayButtonState::up) {
    show_main_window(app);
  }
}

}  // namespace torvi::launcher

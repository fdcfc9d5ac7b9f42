// The tray icon and its menu: the way back to a hidden window, the start-up switch and exit.
#pragma once

#include <string>

#include "launcher/app.h"
#include "launcher/context.h"
#include "launcher/tray_icon.h"

namespace torvi::launcher {

inline constexpr const char* kStartupItemId = "startup";

// The menu's four items in order.
Status build_tray_menu(App& app);
// The icon with its handlers, which keep a copy of `context`; the menu and the context's
// DesktopState must be made first.
Status build_tray_icon(App& app, const LauncherContext& context);

// Both run on the main thread.
void on_tray_menu_event(App& app, const LauncherContext& context, const std::string& item_id);
void on_tray_icon_event(App& app, TrayIconEvent event);

}  // namespace torvi::launcher

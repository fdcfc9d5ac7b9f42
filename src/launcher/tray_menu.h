// The tray icon and its menu: the way back to a hidden window, the start-up switch and exit.
#pragma once

#include <string>

#include "platform/shell.h"
#include "platform/tray.h"

namespace torvi::launcher {

inline constexpr const char* kStartupItemId = "startup";

// The menu's four items in order.
Status build_tray_menu(platform::App& app);
// The icon with its handlers; the menu must be built first.
Status build_tray_icon(platform::App& app);

// Both run on the main thread.
void on_tray_menu_event(platform::App& app, const std::string& item_id);
void on_tray_icon_event(platform::App& app, platform::TrayIconEvent event);

}  // namespace torvi::launcher

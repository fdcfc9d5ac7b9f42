// The tray: the icon and its menu as the launcher core sees them (the shell implements them), and
// the launcher's own tray built on them — the menu's four items (the way back to a hidden window,
// the start-up switch and exit), the icon, and the handlers of both.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "launcher/context.h"
#include "platform/result.h"

namespace torvi::launcher {

struct TrayMenuItem {
  enum class Kind { plain, check, separator };
  Kind kind = Kind::plain;
  std::string id;
  std::string text;
  bool checked = false;
};

enum class TrayIconEventKind { click, double_click, enter, move, leave };
enum class TrayButton { left, right, middle };
enum class TrayButtonState { up, down };
struct TrayIconEvent {
  TrayIconEventKind kind = TrayIconEventKind::click;
  TrayButton button = TrayButton::left;
  TrayButtonState state = TrayButtonState::up;
};

struct TrayIconSettings {
  std::string id;
  std::string tooltip;
  bool menu_on_left_click = false;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
  std::function<void(TrayIconEvent)> on_icon;               // main thread
  // True when something on the desktop comes to show the icon, false once nothing has for a
  // while; main thread.
  std::function<void(bool shown)> on_shown;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // The menu's items in order; a check item starts with its `checked` mark.
  virtual Status build_menu(const std::vector<TrayMenuItem>& items) = 0;
  // The icon, showing the default window icon, with the menu built before.
  virtual Status build_icon(TrayIconSettings icon) = 0;
  // Sets a check item's mark without running the menu handler.
  virtual Status set_checked(const std::string& item_id, bool checked) = 0;
  // Whether something on the desktop shows the icon now, so that a hidden window can be
  // found again through it.
  virtual bool shown_on_desktop() = 0;
};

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

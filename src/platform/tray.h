// The tray icon and its menu.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace torvi::platform {

struct TrayMenuItem {
  enum class Kind { plain, check, separator };
  Kind kind = Kind::plain;
  // Key that identifies the item to set_checked and to the on_menu callback.
  std::string id;
  std::string text;
  bool checked = false;
};

enum class TrayButton { left, right, middle };
enum class TrayButtonState { up, down };
struct TrayClick {
  TrayButton button;
  TrayButtonState state;
};

// Building steps report through Status, so a failure arrives as a sentence; set_checked reports
// nothing.
class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status build_menu(const std::vector<TrayMenuItem>& items) = 0;
  // Takes both callbacks by value, so the tray can keep them past the call.
  virtual Status build_icon(const std::string& id, const std::string& tooltip,
                            std::function<void(const std::string& item_id)> on_menu,
                            std::function<void(TrayClick)> on_click) = 0;
  virtual void set_checked(const std::string& item_id, bool checked) = 0;
};

// Accepts everything and shows nothing.
class NullTray : public Tray {
 public:
  Status build_menu(const std::vector<TrayMenuItem>&) override { return {}; }
  // The callbacks are destroyed on return and never called; every build reports success, so
  // callers go on as if a tray existed.
  Status build_icon(const std::string&, const std::string&, std::function<void(const std::string&)>,
                    std::function<void(TrayClick)>) override {
    return {};
  }
  void set_checked(const std::string&, bool) override {}
};

}  // namespace torvi::platform

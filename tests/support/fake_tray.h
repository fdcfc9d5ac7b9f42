// Trays that show nothing: one that accepts everything, and one that keeps the menu, the icon's
// settings and every mark it was given and can be told to fail or to count as shown on the desktop.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher/tray.h"

namespace torvi::test_support {

// Accepts everything and shows nothing.
class NullTray : public launcher::Tray {
 public:
  Status build_menu(const std::vector<launcher::TrayMenuItem>&) override { return {}; }
  Status build_icon(launcher::TrayIconSettings) override { return {}; }
  Status set_checked(const std::string&, bool) override { return {}; }
  bool shown_on_desktop() override { return false; }
};

class FakeTray : public launcher::Tray {
 public:
  Status build_menu(const std::vector<launcher::TrayMenuItem>& items) override {
    steps.push_back("menu");
    if (fail_menu) return fail(*fail_menu);
    menu = items;
    for (const auto& item : items) {
      if (item.kind == launcher::TrayMenuItem::Kind::check) checked[item.id] = item.checked;
    }
    return {};
  }
  Status build_icon(launcher::TrayIconSettings given) override {
    steps.push_back("icon");
    if (fail_icon) return fail(*fail_icon);
    icon = std::move(given);
    return {};
  }
  Status set_checked(const std::string& item_id, bool mark) override {
    steps.push_back("mark " + item_id + (mark ? " on" : " off"));
    if (fail_mark) return fail(*fail_mark);
    checked[item_id] = mark;
    return {};
  }
  bool shown_on_desktop() override { return shown; }

  // What the menu platform does on a click: a check item's mark flips before the handler runs.
  void click(const std::string& item_id) {
    if (auto it = checked.find(item_id); it != checked.end()) it->second = !it->second;
    icon.on_menu(item_id);
  }

  std::vector<launcher::TrayMenuItem> menu;
  launcher::TrayIconSettings icon;
  std::map<std::string, bool> checked;
  std::vector<std::string> steps;
  std::optional<std::string> fail_menu, fail_icon, fail_mark;
  bool shown = false;
};

}  // namespace torvi::test_support

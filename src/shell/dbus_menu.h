// The tray menu exported over com.canonical.dbusmenu (libdbusmenu-glib), for the tray host to
// draw: its items in order, the check items' marks, and the host's clicks on them.
#pragma once

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/tray.h"
#include "platform/result.h"

namespace torvi::shell {

class DbusMenu {
 public:
  static constexpr const char* kObjectPath = "/StatusNotifierItem/Menu";

  DbusMenu() = default;
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // The items in order; a check item starts with its `checked` mark. Call once, main thread.
  Status build(const std::vector<launcher::TrayMenuItem>& items);
  // Offers the menu on the session bus at kObjectPath. A click runs `on_click` with the item's
  // id on the main thread; a check item's mark flips before that, as a desktop menu does.
  void publish(std::function<void(const std::string& item_id)> on_click);
  // Sets a check item's mark; runs no click. Main thread.
  Status set_checked(const std::string& item_id, bool checked);

  bool built() const { return root_ != nullptr; }

 private:
  struct Clickable {
    DbusMenu* menu;
    std::string id;
    DbusmenuMenuitem* item;
    bool check;
  };

  static void on_activated(DbusmenuMenuitem*, guint timestamp, gpointer clickable);

  DbusmenuMenuitem* root_ = nullptr;
  DbusmenuServer* server_ = nullptr;
  std::vector<std::unique_ptr<Clickable>> clickables_;
  std::function<void(const std::string&)> on_click_;
};

}  // namespace torvi::shell

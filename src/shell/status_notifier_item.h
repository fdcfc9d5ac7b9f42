// The tray icon as an org.kde.StatusNotifierItem on the session bus: the item object with its
// id, title, tooltip, icon (pixmaps and a name in a theme folder) and menu path; its registration
// with the desktop's StatusNotifierWatcher, again whenever a watcher appears; and the host's clicks
// on the icon.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace torvi::shell {

// One picture of the icon: ARGB32 pixels in network byte order, row by row.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;
};

// The picture as the item sends it.
Result<IconPixmap> icon_pixmap(GdkPixbuf* picture);

struct StatusNotifierItemSettings {
  std::string id;
  std::string title;
  std::string tooltip;
  std::vector<IconPixmap> icon;  // none: an item without a picture
  std::string icon_name;         // empty: hosts draw the pixmaps
  std::string icon_theme_path;   // the folder in which hosts look the name up
  std::string menu_path;         // the exported menu's object path
  bool item_is_menu = false;     // true: a primary click opens the menu, no Activate
  std::function<void()> on_activate;            // the primary click; main thread
  std::function<void()> on_secondary_activate;  // the middle click; main thread
};

class StatusNotifierItem {
 public:
  static constexpr const char* kObjectPath = "/StatusNotifierItem";

  // The item for `bus` (main thread); nothing is exported before start().
  StatusNotifierItem(GDBusConnection* bus, StatusNotifierItemSettings settings);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Exports the item on the bus and registers it whenever a watcher owns its name: with a
  // watcher there already, before it returns.
  Status start();
  // The watcher took the item and reports a host that shows items (asks the watcher, waiting up
  // to a second).
  bool shown_on_desktop();

 private:
  static void on_method(GDBusConnection*, const char* sender, const char* path, const char* interface,
                        const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const char* sender, const char* path, const char* interface,
                               const char* property, GError** error, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const char* name, gpointer self);
  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self);

  GVariant* property(const std::string& name) const;
  GVariant* pixmaps() const;
  void register_now();
  void register_with_watcher(const std::string& owner);

  GDBusConnection* bus_;
  StatusNotifierItemSettings settings_;
  guint object_ = 0;
  guint watch_ = 0;
  GCancellable* pending_ = nullptr;  // the registration call in flight
  std::string pending_owner_;        // the watcher it went to
  std::string registered_owner_;     // the watcher that took the item; empty: none
};

}  // namespace torvi::shell

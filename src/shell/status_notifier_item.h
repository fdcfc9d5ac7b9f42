// The tray icon as an org.kde.StatusNotifierItem on the session bus: the item object with its
// id, title, tooltip, icon (pixmaps and a name in a theme folder) and menu path; its registration
// with the desktop's StatusNotifierWatcher, with every new owner of the watcher's name and until
// that owner takes it; whether a host shows it; and the host's clicks on the icon.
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
  std::vector<IconPixmap> icon;                 // none: an item without a picture
  std::string icon_name;                        // empty: hosts draw the pixmaps
  std::string icon_theme_path;                  // the folder in which hosts look the name up
  std::string menu_path;                        // the exported menu's object path
  bool item_is_menu = false;                    // true: a primary click opens the menu, no Activate
  std::function<void()> on_activate;            // the primary click; main thread
  std::function<void()> on_secondary_activate;  // the middle click; main thread
  // Whether a host shows the item now: a watcher took it and reports a host. Told on the main
  // thread whenever the watcher, its answer or its host changes, not only when the value does.
  std::function<void(bool shown)> on_shown;
};

class StatusNotifierItem {
 public:
  static constexpr const char* kObjectPath = "/StatusNotifierItem";

  // The item for `bus` (main thread); nothing is exported before start().
  StatusNotifierItem(GDBusConnection* bus, StatusNotifierItemSettings settings);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Exports the item on the bus and registers it with every owner of the watcher's name: with a
  // watcher there already, before it returns.
  Status start();
  // The watcher took the item and reports a host that shows items (asks the watcher, waiting up
  // to a second).
  bool shown_on_desktop();

 private:
  struct Call;

  static void on_method(GDBusConnection*, const char* sender, const char* path, const char* interface,
                        const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const char* sender, const char* path, const char* interface,
                               const char* property, GError** error, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const char* name, gpointer self);
  static void on_watcher_signal(GDBusConnection*, const char* sender, const char* path, const char* interface,
                                const char* signal, GVariant* parameters, gpointer self);
  static gboolean on_retry(gpointer self);

  GVariant* property(const std::string& name) const;
  GVariant* pixmaps() const;
  void register_now();
  // The calls to the watcher's present owner, each with the cancellable that its leaving ends.
  void follow_watcher(const std::string& owner);
  void leave_watcher();
  void call_watcher(const char* interface, const char* method, GVariant* parameters, const GVariantType* reply,
                    void (StatusNotifierItem::*done)(GVariant* reply, GError* error));
  void register_with_watcher();
  void registered(GVariant* reply, GError* error);
  void ask_for_host();
  void host_answered(GVariant* reply, GError* error);
  void tell_shown();

  GDBusConnection* bus_;
  StatusNotifierItemSettings settings_;
  guint object_ = 0;
  guint watch_ = 0;
  std::string watcher_owner_;              // the unique name that owns the watcher's name; empty: none
  std::string registered_owner_;           // the watcher that took the item; empty: none
  GCancellable* watcher_calls_ = nullptr;  // cancelled when that owner leaves
  guint host_signals_ = 0;                 // the owner's signals about its hosts
  guint retry_ = 0;                        // the next registration attempt; 0: none due
  int failed_attempts_ = 0;                // with the present owner, since its last success
  bool host_ = false;                      // the present owner reports a host
};

}  // namespace torvi::shell

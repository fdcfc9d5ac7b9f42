// The tray on a StatusNotifierItem host, through libayatana-appindicator. Such hosts give no
// left-click event: the menu opens on a click, and the middle click (the item's secondary
// activation) chooses the menu's first item. The icon is the default window icon, written as a
// PNG into a private folder of the user's runtime folder for the host to load.
#include "shell/tray_item.h"

#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "config/app_icon.h"
#include "platform/single_instance.h"
#include "shell/window.h"

namespace torvi::shell {
namespace {

// Timeout of the synchronous host query in shown_on_desktop.
constexpr int kHostQueryMilliseconds = 1000;

// Built in two steps, build_menu then build_icon, each accepted once; set_checked may be called
// from any thread and moves itself to the main thread.
class IndicatorTray final : public launcher::Tray {
 public:
  explicit IndicatorTray(std::string identifier) : identifier_(std::move(identifier)) {}
  // Releases the indicator before destroying the menu it was given, then drops the reference taken
  // by g_object_ref_sink.
  ~IndicatorTray() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (menu_ != nullptr) {
      gtk_widget_destroy(menu_);
      g_object_unref(menu_);
    }
  }

  Status build_menu(const std::vector<launcher::TrayMenuItem>& items) override {
    if (menu_ != nullptr) return fail("The tray menu exists already.");
    menu_ = gtk_menu_new();
    if (menu_ == nullptr) return fail("The tray menu could not be created.");
    // Sinks the floating reference, so the tray owns the menu until its destructor, whatever holds
    // it meanwhile.
    g_object_ref_sink(menu_);
    for (const auto& item : items) {
      GtkWidget* widget = nullptr;
      switch (item.kind) {
        case launcher::TrayMenuItem::Kind::plain:
          widget = gtk_menu_item_new_with_label(item.text.c_str());
          break;
        case launcher::TrayMenuItem::Kind::check:
          widget = gtk_check_menu_item_new_with_label(item.text.c_str());
          // Set before the activate handler is connected, so the initial mark reaches no on_menu.
          if (widget != nullptr) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
          break;
        case launcher::TrayMenuItem::Kind::separator:
          widget = gtk_separator_menu_item_new();
          break;
      }
      // A failure here leaves menu_ holding the items appended so far, so a later build_menu is
      // refused as existing.
      if (widget == nullptr) return fail("The tray menu item \"" + item.text + "\" could not be created.");
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
      // Separators get no entry, so set_checked and the secondary activation never find them.
      if (item.kind == launcher::TrayMenuItem::Kind::separator) continue;
      // On the heap so the pointer given to the signal stays valid while entries_ grows; the
      // handler id is filled in on the next line.
      auto entry = std::make_unique<Entry>(Entry{this, item.id, widget, item.kind == launcher::TrayMenuItem::Kind::check, 0});
      entry->handler = g_signal_connect(widget, "activate", G_CALLBACK(on_activate), entry.get());
      entries_.push_back(std::move(entry));
    }
    gtk_widget_show_all(menu_);
    return {};
  }

  Status build_icon(launcher::TrayIconSettings icon) override {
    if (menu_ == nullptr) return fail("The tray icon needs its menu.");
    if (indicator_ != nullptr) return fail("The tray icon exists already.");
    std::string folder, icon_name;
    auto png = config::default_window_icon_png();
    // Without an embedded PNG the indicator gets an empty icon name and no folder.
    if (!png.empty()) {
      auto written = write_icon(icon.id, png);
      if (!written) return fail(written.error());
      folder = written->parent_path().string();
      // The host looks the name up in that folder, so it must match the file name <id>.png that
      // write_icon chose.
      icon_name = icon.id;
    }
    indicator_ = app_indicator_new_with_path(icon.id.c_str(), icon_name.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             folder.empty() ? nullptr : folder.c_str());
    if (indicator_ == nullptr) return fail("The tray icon could not be created.");
    // Taken only once the indicator exists; a failure before this keeps the previous handlers.
    handlers_ = std::move(icon);
    app_indicator_set_title(indicator_, handlers_.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    // The middle click activates the first item that is not a separator.
    if (!entries_.empty()) app_indicator_set_secondary_activate_target(indicator_, entries_.front()->widget);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  Status set_checked(const std::string& item_id, bool checked) override {
    // Off the main thread the change is posted and success returned at once; an error of the
    // posted call, such as an unknown item, is lost.
    if (!g_main_context_is_owner(g_main_context_default())) {
      post_main([this, item_id, checked] { (void)set_checked(item_id, checked); });
      return {};
    }
    for (auto& entry : entries_) {
      if (entry->id != item_id) continue;
      // The first entry with this id decides: if it has no check mark the call fails, even when a
      // later entry with the same id has one.
      if (!entry->check) return fail("The tray menu item " + item_id + " has no check mark.");
      // Setting the mark activates the item; its handler must not see that as a click.
      g_signal_handler_block(entry->widget, entry->handler);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry->widget), checked);
      g_signal_handler_unblock(entry->widget, entry->handler);
      return {};
    }
    return fail("The tray menu has no item " + item_id + ".");
  }

  // A StatusNotifierWatcher on the session bus that has a host registered.
  bool shown_on_desktop() override {
    GError* error = nullptr;
    // Asks the well-known name, not a tracked owner; any failure, from no session bus to a watcher
    // silent for a second, reports false.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
      g_error_free(error);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostQueryMilliseconds, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
      g_error_free(error);
      return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
  }

 private:
  // What an activation needs: the tray for its handlers, the id passed to on_menu, and the handler
  // id that set_checked blocks.
  struct Entry {
    IndicatorTray* tray;
    std::string id;
    GtkWidget* widget;
    bool check;
    gulong handler;
  };

  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<Entry*>(data);
    // Clicks before build_icon, or with no on_menu handler, do nothing.
    if (entry->tray->handlers_.on_menu) entry->tray->handlers_.on_menu(entry->id);
  }

  Result<std::filesystem::path> write_icon(const std::string& id, std::span<const std::uint8_t> png) {
    // The file is <runtime folder>/<identifier>/<id>.png; for identifier app and id tray, that is
    // app/tray.png under the runtime folder.
    auto runtime = platform::single_instance_folder(identifier_);
    if (!runtime) return fail(runtime.error());
    const std::filesystem::path folder = *runtime / identifier_;
    // Private to the user (0700); the call also succeeds when the folder exists, and errno tells
    // why it failed.
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
      return fail("The tray icon's folder " + folder.string() + " could not be created: " +
                  std::generic_category().message(errno) + ".");
    }
    const std::filesystem::path file = folder / (id + ".png");
    GError* error = nullptr;
    // Written whole with mode 0600; the consistent flag replaces the file, so the host never reads
    // a partly written one.
    if (!g_file_set_contents_full(file.c_str(), reinterpret_cast<const char*>(png.data()),
                                  static_cast<gssize>(png.size()), G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error)) {
      std::string reason = error->message;
      g_error_free(error);
      return fail("The tray icon could not be written: " + reason);
    }
    return file;
  }

  std::string identifier_;
  GtkWidget* menu_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  std::vector<std::unique_ptr<Entry>> entries_;
  launcher::TrayIconSettings handlers_;
};

}  // namespace

// Returns a tray with nothing built; the caller runs build_menu and then build_icon.
std::unique_ptr<launcher::Tray> make_tray_item(const std::string& identifier) {
  return std::make_unique<IndicatorTray>(identifier);
}

}  // namespace torvi::shell

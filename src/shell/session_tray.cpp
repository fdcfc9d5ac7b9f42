// The tray on the desktop session's bus: a StatusNotifierItem of our own with its menu exported
// over dbusmenu. The host's primary click reaches the launcher as a left-button release and its
// middle click as a middle-button release; the host opens the menu itself. The icon travels as
// pixmaps and, for hosts that draw an icon by its name, as a name in a theme folder of the
// launcher's own. Whether a host shows it reaches the launcher through HostPresence.
#include "shell/session_tray.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/app_icon.h"
#include "shell/dbus_menu.h"
#include "shell/host_presence.h"
#include "shell/icon.h"
#include "shell/icon_theme.h"
#include "shell/main_thread.h"
#include "shell/status_notifier_item.h"

namespace torvi::shell {
namespace {

// Hosts draw panel icons at 16 to 64 pixels (HiDPI panels included), each picking the nearest
// pixmap; a name in the theme also offers the larger renders.
constexpr int kLargestPixmap = 64;

Result<std::vector<IconPixmap>> tray_pixmaps() {
  std::vector<IconPixmap> pixmaps;
  for (const auto& image : config::app_icon_images()) {
    if (image.size > kLargestPixmap) continue;
    auto picture = decode_png(image.png);
    if (!picture) {
      std::string reason = picture.error().empty() ? "no picture" : picture.error();
      return fail("The tray icon's picture could not be read: " + reason + ".");
    }
    auto pixmap = icon_pixmap(*picture);
    g_object_unref(*picture);
    if (!pixmap) return fail(pixmap.error());
    pixmaps.push_back(std::move(*pixmap));
  }
  return pixmaps;
}

// Gives the item the icon's name, with its theme folder, once the folder holds every render. A
// host that cannot have the name still draws the pixmaps.
void name_the_icon(StatusNotifierItemSettings& item, const std::string& name) {
  auto folder = icon_theme_folder();
  Status written = folder ? write_icon_theme(*folder, name, config::app_icon_images()) : fail(folder.error());
  if (!written) {
    std::fprintf(stderr, "The tray icon goes without its name: %s\n", written.error().c_str());
    return;
  }
  item.icon_name = name;
  item.icon_theme_path = folder->string();
}

launcher::TrayIconEvent release_of(launcher::TrayButton button) {
  return launcher::TrayIconEvent{launcher::TrayIconEventKind::click, button, launcher::TrayButtonState::up};
}

class SessionTray final : public launcher::Tray {
 public:
  explicit SessionTray(std::string icon_name) : icon_name_(std::move(icon_name)) {}
  ~SessionTray() override {
    item_.reset();
    if (bus_ != nullptr) {
      // The answer to the host's last call (a click on "Exit launcher") may still be queued.
      g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }

  Status build_menu(const std::vector<launcher::TrayMenuItem>& items) override { return menu_.build(items); }

  Status build_icon(launcher::TrayIconSettings icon) override {
    if (!menu_.built()) return fail("The tray icon needs its menu.");
    if (handlers_) return fail("The tray icon exists already.");
    StatusNotifierItemSettings item;
    item.id = icon.id;
    item.title = icon.tooltip;
    item.tooltip = icon.tooltip;
    item.menu_path = DbusMenu::kObjectPath;
    item.item_is_menu = icon.menu_on_left_click;
    if (!config::app_icon_images().empty()) {
      auto pixmaps = tray_pixmaps();
      if (!pixmaps) return fail(pixmaps.error());
      item.icon = std::move(*pixmaps);
    }
    handlers_ = std::make_unique<launcher::TrayIconSettings>(std::move(icon));
    item.on_activate = [this] { icon_event(release_of(launcher::TrayButton::left)); };
    item.on_secondary_activate = [this] { icon_event(release_of(launcher::TrayButton::middle)); };
    presence_ = std::make_unique<HostPresence>(host_absence_grace(), [this](bool shown) {
      if (handlers_->on_shown) handlers_->on_shown(shown);
    });
    item.on_shown = [this](bool shown) { presence_->update(shown); };
    // Without a session bus nothing shows the icon; a close request then minimizes.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return {};
    if (!item.icon.empty()) name_the_icon(item, icon_name_);
    menu_.publish([this](const std::string& id) {
      if (handlers_->on_menu) handlers_->on_menu(id);
    });
    item_ = std::make_unique<StatusNotifierItem>(bus_, std::move(item));
    return item_->start();
  }

  Status set_checked(const std::string& item_id, bool checked) override {
    if (!on_main_thread()) {
      post_main([this, item_id, checked] { (void)set_checked(item_id, checked); });
      return {};
    }
    return menu_.set_checked(item_id, checked);
  }

  bool shown_on_desktop() override { return item_ != nullptr && item_->shown_on_desktop(); }

 private:
  void icon_event(launcher::TrayIconEvent event) {
    if (handlers_->on_icon) handlers_->on_icon(event);
  }

  const std::string icon_name_;
  DbusMenu menu_;
  std::unique_ptr<launcher::TrayIconSettings> handlers_;
  std::unique_ptr<HostPresence> presence_;
  GDBusConnection* bus_ = nullptr;
  std::unique_ptr<StatusNotifierItem> item_;
};

}  // namespace

std::unique_ptr<launcher::Tray> make_session_tray(std::string icon_name) {
  return std::make_unique<SessionTray>(std::move(icon_name));
}

}  // namespace torvi::shell

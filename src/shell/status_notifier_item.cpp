#include "shell/status_notifier_item.h"

#include <cstdio>
#include <memory>

namespace torvi::shell {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kWatcherCallMilliseconds = 1000;

constexpr const char* kItemXml = R"xml(<node><interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
</interface></node>)xml";

struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// GdkPixbuf holds straight RGBA bytes; the item wants A, R, G, B in that order.
IconPixmap to_argb(GdkPixbuf* picture) {
  IconPixmap pixmap{gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture), {}};
  const guchar* rows = gdk_pixbuf_read_pixels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width) * pixmap.height * 4);
  for (int y = 0; y < pixmap.height; ++y) {
    const guchar* pixel = rows + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < pixmap.width; ++x, pixel += 4) {
      pixmap.argb.insert(pixmap.argb.end(), {pixel[3], pixel[0], pixel[1], pixel[2]});
    }
  }
  return pixmap;
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The item goes by the connection's own name; the watcher finds it at kObjectPath.
GVariant* registration(GDBusConnection* bus) { return g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)); }

// The unique name of the watcher's connection; empty when no watcher owns the name.
std::string watcher_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kWatcherCallMilliseconds, nullptr, nullptr);
  if (reply == nullptr) return {};
  const char* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string found = owner;
  g_variant_unref(reply);
  return found;
}

}  // namespace

Result<IconPixmap> icon_pixmap(GdkPixbuf* picture) {
  Pixbuf rgba(gdk_pixbuf_add_alpha(picture, FALSE, 0, 0, 0));
  if (!rgba) return fail("The tray icon's picture could not be read: no picture.");
  return to_argb(rgba.get());
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, StatusNotifierItemSettings settings)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), settings_(std::move(settings)) {}

StatusNotifierItem::~StatusNotifierItem() {
  if (pending_ != nullptr) {
    g_cancellable_cancel(pending_);
    g_object_unref(pending_);
  }
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
  g_object_unref(bus_);
}

Status StatusNotifierItem::start() {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (node != nullptr) {
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kObjectPath, node->interfaces[0], &vtable, this, nullptr,
                                                &error);
    g_dbus_node_info_unref(node);
  }
  if (object_ == 0) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return fail("The tray icon could not be created: " + reason + ".");
  }
  // The launcher's setup asks right after this whether the icon is shown, so a watcher already
  // there gets the item now; the watch then serves the watchers that come later.
  register_now();
  watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                          on_watcher_vanished, this, nullptr);
  return {};
}

bool StatusNotifierItem::shown_on_desktop() {
  if (registered_owner_.empty()) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, registered_owner_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherCallMilliseconds, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool shown = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return shown;
}

void StatusNotifierItem::on_method(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                   GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string name = method;
  // Answer first: the handler may take long, and the host waits for no result.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate" && self->settings_.on_activate) {
    self->settings_.on_activate();
  } else if (name == "SecondaryActivate" && self->settings_.on_secondary_activate) {
    self->settings_.on_secondary_activate();
  }
  // ContextMenu: the host shows the exported menu itself. Scroll: nothing to scroll.
}

GVariant* StatusNotifierItem::on_property(GDBusConnection*, const char*, const char*, const char*,
                                          const char* property, GError** error, gpointer data) {
  GVariant* value = static_cast<StatusNotifierItem*>(data)->property(property);
  if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
  return value;
}

GVariant* StatusNotifierItem::property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(settings_.id.c_str());
  if (name == "Title") return g_variant_new_string(settings_.title.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return pixmaps();
  if (name == "IconName") return g_variant_new_string(settings_.icon_name.c_str());
  if (name == "IconThemePath") return g_variant_new_string(settings_.icon_theme_path.c_str());
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), settings_.tooltip.c_str(), "");
  }
  if (name == "ItemIsMenu") return g_variant_new_boolean(settings_.item_is_menu);
  if (name == "Menu") return g_variant_new_object_path(settings_.menu_path.c_str());
  return nullptr;
}

GVariant* StatusNotifierItem::pixmaps() const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& pixmap : settings_.icon) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), sizeof(std::uint8_t));
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  if (owner != self->registered_owner_) self->register_with_watcher(owner);
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  self->registered_owner_.clear();
  if (self->pending_ != nullptr) g_cancellable_cancel(self->pending_);
}

void StatusNotifierItem::register_now() {
  const std::string owner = watcher_owner(bus_);
  if (owner.empty()) return;
  GVariant* reply = g_dbus_connection_call_sync(bus_, owner.c_str(), kWatcherPath, kWatcherName,
                                                "RegisterStatusNotifierItem", registration(bus_), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherCallMilliseconds, nullptr,
                                                nullptr);
  // A refusal or a slow answer is left to the watch, which tries again and reports the failure.
  if (reply == nullptr) return;
  g_variant_unref(reply);
  registered_owner_ = owner;
}

void StatusNotifierItem::register_with_watcher(const std::string& owner) {
  registered_owner_.clear();
  if (pending_ != nullptr) {
    g_cancellable_cancel(pending_);
    g_object_unref(pending_);
  }
  pending_ = g_cancellable_new();
  pending_owner_ = owner;
  g_dbus_connection_call(bus_, owner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         registration(bus_), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, pending_, on_registered,
                         this);
}

void StatusNotifierItem::on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    auto* self = static_cast<StatusNotifierItem*>(data);
    self->registered_owner_ = self->pending_owner_;
    return;
  }
  // A cancelled call belongs to an item that is gone or to a watcher that left.
  if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    std::fprintf(stderr, "The tray icon could not be registered with the desktop: %s\n", error->message);
  }
  g_error_free(error);
}

}  // namespace torvi::shell

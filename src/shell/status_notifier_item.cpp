/*
 * Exports the tray icon as a StatusNotifierItem object on a D-Bus connection and keeps it
 * registered with whichever connection owns the watcher's well-known name. Property reads are
 * answered from the settings, and method calls run the settings' callbacks. start() exports the
 * object, registers at once with a watcher already present, then watches the name. Each new owner
 * is followed with a fresh cancellable and a signal subscription, registered with asynchronously
 * (with growing pauses after refusals), and asked whether a host is registered. Every such answer,
 * host signal or vanished owner ends in on_shown.
 */
#include "shell/status_notifier_item.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace torvi::shell {
namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Timeout of each synchronous call to the bus daemon or the watcher; the asynchronous watcher
// calls use the default timeout instead.
constexpr int kWatcherCallMilliseconds = 1000;
// A watcher may own its name a moment before it serves its object: a refused registration is
// tried again after a pause that grows to its longest, for as long as that owner holds the name.
constexpr guint kFirstRetryMilliseconds = 100;
constexpr guint kLongestRetryMilliseconds = 2000;
// Failures told on standard error, once per owner: the first ones are a watcher still starting.
constexpr int kFailuresBeforeTelling = 5;

// start() registers this node's one interface, node->interfaces[0]; property() answers every
// property declared here and nothing else.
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

// Drops the reference a Pixbuf owns, so the converted copy in icon_pixmap is released when it
// leaves scope.
struct PixbufUnref {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

// GdkPixbuf holds straight RGBA bytes; the item wants A, R, G, B in that order.
IconPixmap to_argb(GdkPixbuf* picture) {
  IconPixmap pixmap{gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture), {}};
  const guchar* rows = gdk_pixbuf_read_pixels(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture);
  // width × height × 4 bytes: a 16 × 16 picture takes 1024.
  pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width) * pixmap.height * 4);
  for (int y = 0; y < pixmap.height; ++y) {
    const guchar* pixel = rows + static_cast<std::ptrdiff_t>(y) * stride;
    // Four bytes per pixel, which holds because icon_pixmap hands in a picture with an alpha
    // channel; a pixel stored as 10, 20, 30, 255 is appended as 255, 10, 20, 30. Each row starts
    // at its own stride, so padding at row ends is skipped.
    for (int x = 0; x < pixmap.width; ++x, pixel += 4) {
      pixmap.argb.insert(pixmap.argb.end(), {pixel[3], pixel[0], pixel[1], pixel[2]});
    }
  }
  return pixmap;
}

// A floating a(iiay) with no elements, for the overlay and attention pictures and the tooltip's
// picture, which the item never has.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// The item goes by the connection's own name; the watcher finds it at kObjectPath.
GVariant* registration(GDBusConnection* bus) { return g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)); }

// The unique name of the watcher's connection; empty when no watcher owns the name.
std::string watcher_owner(GDBusConnection* bus) {
  // Asks the bus daemon who owns the watcher's name; the error is discarded, so no owner, a
  // refused call and a timeout all end as a null reply.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
                                  G_DBUS_CALL_FLAGS_NONE, kWatcherCallMilliseconds, nullptr, nullptr);
  if (reply == nullptr) return {};
  const char* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  // Copied before the reply is released, since the &s format borrows the string from it.
  std::string found = owner;
  g_variant_unref(reply);
  return found;
}

// The answer to a Get of the watcher's IsStatusNotifierHostRegistered.
bool reports_host(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Anything but a boolean true, including a value of another type, counts as no host.
  const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  return host;
}

}  // namespace

Result<IconPixmap> icon_pixmap(GdkPixbuf* picture) {
  // Adds an alpha channel when the picture lacks one, so to_argb can always step four bytes per
  // pixel; the new picture is owned here and released after conversion.
  Pixbuf rgba(gdk_pixbuf_add_alpha(picture, FALSE, 0, 0, 0));
  if (!rgba) return fail("The tray icon's picture could not be read: no picture.");
  return to_argb(rgba.get());
}

// One asynchronous call to the watcher. Its answer is dropped once the call's cancellable was
// cancelled, which the item does before the owner's calls go stale and before the item goes.
struct StatusNotifierItem::Call {
  // Used only when the call was not cancelled, since the item may be gone by then.
  StatusNotifierItem* item;
  // A reference of its own, so the cancelled state can still be read after leave_watcher has
  // dropped the item's reference.
  GCancellable* cancel;
  // The member that receives the answer: registered or host_answered.
  void (StatusNotifierItem::*done)(GVariant* reply, GError* error);
};

// Takes its own reference on the connection, released in the destructor.
StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, StatusNotifierItemSettings settings)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), settings_(std::move(settings)) {}

StatusNotifierItem::~StatusNotifierItem() {
  // Cancels the watcher calls and removes the retry timer first, so no answer or timeout reaches
  // this object after it is gone.
  leave_watcher();
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (object_ != 0) g_dbus_connection_unregister_object(bus_, object_);
  g_object_unref(bus_);
}

Status StatusNotifierItem::start() {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (node != nullptr) {
    // Static because the registration keeps using the table after start() returns; there is no
    // set_property handler, as every property is read-only.
    static const GDBusInterfaceVTable vtable = {on_method, on_property, nullptr, {}};
    // Passes this as user data, which the static handlers cast back.
    object_ = g_dbus_connection_register_object(bus_, kObjectPath, node->interfaces[0], &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
  }
  // Reached both when the XML fails to parse and when registration fails; error carries the
  // reason, with a fallback text when it is null.
  if (object_ == 0) {
    std::string reason = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return fail("The tray icon could not be created: " + reason + ".");
  }
  // The launcher's setup asks right after this whether the icon is shown, so a watcher already
  // there gets the item now; the watch then serves the watchers that come later.
  register_now();
  // The watch reports the current owner through on_watcher_appeared once it starts, including one
  // register_now already used; that handler recognises it by registered_owner_ and only asks for
  // the host.
  watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                          on_watcher_vanished, this, nullptr);
  return {};
}

bool StatusNotifierItem::shown_on_desktop() {
  // Only a watcher that took the item counts; without one no call is made.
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
  const bool shown = reports_host(reply);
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

GVariant* StatusNotifierItem::on_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                          GError** error, gpointer data) {
  // The returned floating value is handed to GDBus; null means a name property() does not know,
  // answered with an UnknownProperty error.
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
  // One (width, height, bytes) entry per picture in the settings; no pictures gives an empty
  // array.
  for (const auto& pixmap : settings_.icon) {
    GVariant* bytes =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), sizeof(std::uint8_t));
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const char*, const char* owner, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  // The same owner reported again changes nothing: its calls, signals and any pending retry stay
  // as they are.
  if (owner == self->watcher_owner_) return;
  // A registration made at start() with this owner holds; any other owner is new to the item.
  const bool taken = owner == self->registered_owner_;
  // taken must be read before this call, because follow_watcher clears registered_owner_ through
  // leave_watcher; the branch below restores it.
  self->follow_watcher(owner);
  if (taken) {
    self->registered_owner_ = owner;
    self->ask_for_host();
  } else {
    self->register_with_watcher();
  }
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  // Clears the owner, registration and host, so tell_shown reports false.
  self->leave_watcher();
  self->tell_shown();
}

// Synchronous, so start() returns with the item already registered when a watcher is present; it
// sets only registered_owner_, leaving watcher_owner_ and the subscription to on_watcher_appeared.
void StatusNotifierItem::register_now() {
  const std::string owner = watcher_owner(bus_);
  if (owner.empty()) return;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, owner.c_str(), kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", registration(bus_), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherCallMilliseconds, nullptr, nullptr);
  // A refusal or a slow answer is left to the watch, which tries again.
  if (reply == nullptr) return;
  g_variant_unref(reply);
  // Lets on_watcher_appeared skip a second registration with this same owner.
  registered_owner_ = owner;
}

void StatusNotifierItem::follow_watcher(const std::string& owner) {
  leave_watcher();
  watcher_owner_ = owner;
  watcher_calls_ = g_cancellable_new();
  // Any signal on the watcher interface from this owner at its path; on_watcher_signal picks out
  // the host ones.
  host_signals_ = g_dbus_connection_signal_subscribe(bus_, owner.c_str(), kWatcherName, nullptr, kWatcherPath, nullptr,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, this, nullptr);
}

void StatusNotifierItem::leave_watcher() {
  if (watcher_calls_ != nullptr) {
    // Cancelled before the unref, so every answer still in flight finds its cancellable cancelled
    // and is dropped.
    g_cancellable_cancel(watcher_calls_);
    g_object_unref(watcher_calls_);
    watcher_calls_ = nullptr;
  }
  if (retry_ != 0) g_source_remove(retry_);
  if (host_signals_ != 0) g_dbus_connection_signal_unsubscribe(bus_, host_signals_);
  // Zeroed so a later call finds nothing to remove; a second leave_watcher does nothing.
  retry_ = host_signals_ = 0;
  failed_attempts_ = 0;
  host_ = false;
  watcher_owner_.clear();
  registered_owner_.clear();
}

void StatusNotifierItem::call_watcher(const char* interface, const char* method, GVariant* parameters,
                                      const GVariantType* reply, void (StatusNotifierItem::*done)(GVariant*, GError*)) {
  // Needs watcher_calls_ set by follow_watcher; the Call is freed by the callback, not here.
  auto* call = new Call{this, G_CANCELLABLE(g_object_ref(watcher_calls_)), done};
  g_dbus_connection_call(
      bus_, watcher_owner_.c_str(), kWatcherPath, interface, method, parameters, reply, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      -1, call->cancel,
      +[](GObject* bus, GAsyncResult* result, gpointer data) {
        // GIO runs the callback for cancelled calls too, so this is where every Call is freed.
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        // Drops an answer whose call leave_watcher cancelled: one from a previous owner, or one
        // arriving after the destructor.
        if (!g_cancellable_is_cancelled(call->cancel)) (call->item->*call->done)(answer, error);
        if (answer != nullptr) g_variant_unref(answer);
        if (error != nullptr) g_error_free(error);
        g_object_unref(call->cancel);
      },
      call);
}

// One registration in flight at a time: the next is due only once this one has failed.
void StatusNotifierItem::register_with_watcher() {
  call_watcher(kWatcherName, "RegisterStatusNotifierItem", registration(bus_), nullptr,
               &StatusNotifierItem::registered);
}

void StatusNotifierItem::registered(GVariant* reply, GError* error) {
  if (reply != nullptr) {
    // The owner followed now, since an answer from an earlier one would have been dropped.
    registered_owner_ = watcher_owner_;
    failed_attempts_ = 0;
    ask_for_host();
    return;
  }
  // Counted per owner, since leave_watcher resets it; the message appears once, at exactly the
  // fifth failure, and the earlier ones stay silent.
  if (++failed_attempts_ == kFailuresBeforeTelling) {
    std::fprintf(stderr, "The tray icon could not be registered with the desktop: %s; trying again.\n", error->message);
  }
  // Pause after n failures: 100 ms after the first, then 200, 400, 800 and 1600; from the sixth,
  // 100 << 5 = 3200 is capped at 2000.
  const int doublings = std::min(failed_attempts_ - 1, 5);
  const guint pause = std::min(kFirstRetryMilliseconds << doublings, kLongestRetryMilliseconds);
  // The timer id is kept so leave_watcher can remove it when the owner goes.
  retry_ = g_timeout_add(pause, on_retry, this);
}

gboolean StatusNotifierItem::on_retry(gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  // Cleared first: returning G_SOURCE_REMOVE ends the source, and leave_watcher must not remove it
  // a second time.
  self->retry_ = 0;
  self->register_with_watcher();
  return G_SOURCE_REMOVE;
}

void StatusNotifierItem::on_watcher_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal,
                                           GVariant*, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  const std::string name = signal;
  if (name != "StatusNotifierHostRegistered" && name != "StatusNotifierHostUnregistered") return;
  // Before the watcher took the item, registered() asks once registration succeeds, so a host
  // change then needs no call of its own.
  if (!self->registered_owner_.empty()) self->ask_for_host();
}

void StatusNotifierItem::ask_for_host() {
  call_watcher("org.freedesktop.DBus.Properties", "Get",
               g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
               &StatusNotifierItem::host_answered);
}

void StatusNotifierItem::host_answered(GVariant* reply, GError*) {
  // A failed Get counts as no host; tell_shown runs even when host_ did not change.
  host_ = reply != nullptr && reports_host(reply);
  tell_shown();
}

void StatusNotifierItem::tell_shown() {
  // True only with a watcher that took the item and reports a host; after the owner vanished both
  // are cleared and false is told.
  if (settings_.on_shown) settings_.on_shown(!registered_owner_.empty() && host_);
}

}  // namespace torvi::shell

/*
 * Builds the tray menu as a libdbusmenu tree under one root, exports that root through a
 * DbusmenuServer, and passes the host's clicks back to the caller. publish gives the server the
 * root that build made, so build comes first. Each item that is not a separator gets a heap
 * Clickable whose address is the user data of its activation handler; clickables_ owns those
 * Clickables, and set_checked and on_activated both reach an item through them. The destructor
 * drops the server, then disconnects the handlers while the root still holds the items, then drops
 * the root.
 */
#include "shell/dbus_menu.h"

#include <libdbusmenu-glib/client.h>

// The menu's items. A host asks AboutToShow of the items it is about to show, leaves included
// (the root is asked for the whole menu), while the library's own answer is meant for an item
// with a submenu and warns for every other: a leaf has no submenu to fill, so it answers at once.
struct TorviMenuItem {
  DbusmenuMenuitem parent;
};
struct TorviMenuItemClass {
  DbusmenuMenuitemClass parent_class;
};
G_DEFINE_TYPE(TorviMenuItem, torvi_menu_item, DBUSMENU_TYPE_MENUITEM)

static void torvi_menu_item_about_to_show(DbusmenuMenuitem* item, dbusmenu_menuitem_about_to_show_cb done,
                                          gpointer data) {
  // An item with children has a submenu, so the library's own handler fills it; a leaf has nothing
  // to fill and answers the host's call at once.
  if (dbusmenu_menuitem_get_children(item) != nullptr) {
    DBUSMENU_MENUITEM_CLASS(torvi_menu_item_parent_class)->send_about_to_show(item, done, data);
  } else if (done != nullptr) {
    done(item, data);
  }
}

static void torvi_menu_item_class_init(TorviMenuItemClass* item_class) {
  // Replacing the virtual in the class struct gives every TorviMenuItem the leaf-aware answer; the
  // root made in build is a plain item, which keeps the library's default.
  DBUSMENU_MENUITEM_CLASS(item_class)->send_about_to_show = torvi_menu_item_about_to_show;
}

static void torvi_menu_item_init(TorviMenuItem*) {}

namespace torvi::shell {
namespace {

int toggle_state(bool checked) {
  return checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED;
}

DbusmenuMenuitem* make_item(const launcher::TrayMenuItem& item) {
  // The item is made as the subtype rather than with dbusmenu_menuitem_new, so that its
  // AboutToShow goes through the override above.
  auto* made = DBUSMENU_MENUITEM(g_object_new(torvi_menu_item_get_type(), nullptr));
  if (made == nullptr) return nullptr;
  if (item.kind == launcher::TrayMenuItem::Kind::separator) {
    // A separator gets only its type: no label, no toggle and, in build, no Clickable, so it is
    // never clicked or found by set_checked.
    dbusmenu_menuitem_property_set(made, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    return made;
  }
  dbusmenu_menuitem_property_set(made, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
  if (item.kind == launcher::TrayMenuItem::Kind::check) {
    dbusmenu_menuitem_property_set(made, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    // A check item starts with its `checked` mark, as the header promises.
    dbusmenu_menuitem_property_set_int(made, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, toggle_state(item.checked));
  }
  return made;
}

}  // namespace

DbusMenu::~DbusMenu() {
  if (server_ != nullptr) g_object_unref(server_);
  // The handlers point at Clickables, which are freed only after this body as members;
  // disconnecting them here, while the root still holds the items, stops a late activation from
  // reaching freed memory.
  for (auto& clickable : clickables_) g_signal_handlers_disconnect_by_data(clickable->item, clickable.get());
  if (root_ != nullptr) g_object_unref(root_);  // the root holds its children
}

Status DbusMenu::build(const std::vector<launcher::TrayMenuItem>& items) {
  // A second build is refused, so the root and the Clickables are only ever made once.
  if (root_ != nullptr) return fail("The tray menu exists already.");
  root_ = dbusmenu_menuitem_new();
  if (root_ == nullptr) return fail("The tray menu could not be created.");
  for (const auto& item : items) {
    DbusmenuMenuitem* made = make_item(item);
    if (made == nullptr) return fail("The tray menu item \"" + item.text + "\" could not be created.");
    dbusmenu_menuitem_child_append(root_, made);
    // The root now holds its own reference to the child, so dropping ours leaves the root as sole
    // owner; `made` stays valid in the Clickable for as long as the root lives.
    g_object_unref(made);
    if (item.kind == launcher::TrayMenuItem::Kind::separator) continue;
    const bool check = item.kind == launcher::TrayMenuItem::Kind::check;
    auto clickable = std::make_unique<Clickable>(Clickable{this, item.id, made, check});
    // The Clickable lives on the heap behind a unique_ptr, so its address stays fixed when
    // clickables_ grows and moves its pointers.
    g_signal_connect(made, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_activated), clickable.get());
    clickables_.push_back(std::move(clickable));
  }
  return {};
}

void DbusMenu::publish(std::function<void(const std::string&)> on_click) {
  // The callback is replaced on every call, but the server is made only by the first one.
  on_click_ = std::move(on_click);
  if (server_ != nullptr) return;
  server_ = dbusmenu_server_new(kObjectPath);
  dbusmenu_server_set_root(server_, root_);
}

Status DbusMenu::set_checked(const std::string& item_id, bool checked) {
  for (auto& clickable : clickables_) {
    // The first Clickable with this id wins; if two items share an id, the later one is never
    // reached.
    if (clickable->id != item_id) continue;
    if (!clickable->check) return fail("The tray menu item " + item_id + " has no check mark.");
    dbusmenu_menuitem_property_set_int(clickable->item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, toggle_state(checked));
    return {};
  }
  return fail("The tray menu has no item " + item_id + ".");
}

void DbusMenu::on_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* clickable = static_cast<Clickable*>(data);
  if (clickable->check) {
    // The mark flips from the item's current state before on_click runs, so the callback sees the
    // new mark: a checked item is unchecked by the time its id is handed on.
    const bool was = dbusmenu_menuitem_property_get_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE) ==
                     DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED;
    dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, toggle_state(!was));
  }
  // Before publish, on_click_ is empty, and a click only flips the mark.
  if (clickable->menu->on_click_) clickable->menu->on_click_(clickable->id);
}

}  // namespace torvi::shell

#!/usr/bin/python3
"""A StatusNotifierWatcher stand-in on the session bus, with a host that reads and drives the
registered items through their properties and their dbusmenu. Driven by JSON lines on standard
input; answers and events are JSON lines on standard output.

  {"op": "item"}                  -> {"item": {...properties...}, "menu": [{...}, ...]}
                                     (tuples as lists, pixmap bytes as Base64 text)
  {"op": "click", "label": "..."} -> {"ok": true}     (dbusmenu Event "clicked")
  {"op": "activate"}              -> {"ok": true}     (the left click)
  {"op": "secondary"}             -> {"ok": true}     (the middle click)
  {"op": "context"}               -> {"ok": true}     (the right click: ContextMenu)
  {"op": "open-menu"}             -> {"ok": true}     (AboutToShow for the menu and each of its entries,
                                                       then AboutToShowGroup for all, as hosts do)
  event: {"event": "ready"}       (the watcher owns its name)
  event: {"event": "serving"}     (its object is there to be called)
  event: {"event": "registered", "service": "...", "path": "..."}

With --no-host the watcher reports that no host is registered. With --object-delay MS it owns its
name MS milliseconds before it serves its object, as some tray hosts do: a call before then fails.
"""

import base64
import json
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

has_host = "--no-host" not in sys.argv
object_delay = int(sys.argv[sys.argv.index("--object-delay") + 1]) if "--object-delay" in sys.argv else 0
items = []  # (service, path)
bus = None


def say(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        name = params.unpack()[0]
        service, item_path = (sender, name) if name.startswith("/") else (name, "/StatusNotifierItem")
        items.append((service, item_path))
        connection.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (service + item_path,)))
        say({"event": "registered", "service": service, "path": item_path})
    invocation.return_value(None)


def on_get(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [s + p for s, p in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", has_host)
    return GLib.Variant("i", 0)


def call(service, path, interface, method, params, reply_type):
    return bus.call_sync(service, path, interface, method, params, GLib.VariantType(reply_type),
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def pixmaps(value):
    """An unpacked a(iiay) as [[width, height, Base64 of the bytes], ...]."""
    return [[width, height, base64.b64encode(bytes(data)).decode()] for width, height, data in value]


def plain(props):
    """The item's properties as JSON can carry them: tuples as lists, pixmaps in Base64."""
    out = {}
    for name, value in props.items():
        if name.endswith("Pixmap"):
            value = pixmaps(value)
        elif name == "ToolTip":
            value = [value[0], pixmaps(value[1]), value[2], value[3]]
        out[name] = value
    return out


def menu_of(service, menu_path):
    _, layout = call(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child in layout[2]:
        child_id, props, _ = child
        entry = {"id": child_id}
        entry.update(props)
        entries.append(entry)
    return entries


def handle(request):
    if not items:
        return {"error": "no item registered"}
    service, path = items[-1]
    (props,) = call(service, path, "org.freedesktop.DBus.Properties", "GetAll", GLib.Variant("(s)", (ITEM,)),
                    "(a{sv})")
    op = request.get("op")
    if op == "item":
        return {"item": plain(props), "menu": menu_of(service, props["Menu"])}
    if op == "click":
        for entry in menu_of(service, props["Menu"]):
            if entry.get("label") == request["label"]:
                call(service, props["Menu"], "com.canonical.dbusmenu", "Event",
                     GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)), "()")
                return {"ok": True}
        return {"error": "no entry " + request["label"]}
    if op == "open-menu":
        ids = [0] + [entry["id"] for entry in menu_of(service, props["Menu"])]
        for entry_id in ids:
            call(service, props["Menu"], "com.canonical.dbusmenu", "AboutToShow", GLib.Variant("(i)", (entry_id,)),
                 "(b)")
        call(service, props["Menu"], "com.canonical.dbusmenu", "AboutToShowGroup", GLib.Variant("(ai)", (ids,)),
             "(aiai)")
        return {"ok": True}
    methods = {"activate": "Activate", "secondary": "SecondaryActivate", "context": "ContextMenu"}
    if op in methods:
        call(service, path, ITEM, methods[op], GLib.Variant("(ii)", (0, 0)), "()")
        return {"ok": True}
    return {"error": "unknown op"}


def on_input(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        say({"reply": handle(json.loads(line))})
    except GLib.Error as error:
        say({"reply": {"error": error.message}})
    return True


def serve():
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    bus.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)
    say({"event": "serving"})
    return False


def on_bus(connection, name):
    global bus
    bus = connection
    if not object_delay:
        serve()


def on_name(connection, name):
    say({"event": "ready"})
    if object_delay:
        GLib.timeout_add(object_delay, serve)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *_: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                  on_input)
loop.run()

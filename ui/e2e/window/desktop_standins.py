#!/usr/bin/python3
# Stand-ins for the desktop's session services on a private bus: a notification server that
# records Notify and can send ActionInvoked, and a StatusNotifier watcher/host that records
# the tray items and can click their menu entries. One JSON object a line on stdout (events
# and answers); commands as JSON lines on stdin.
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

NOTIFICATIONS = """
<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

WATCHER = """
<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface></node>"""

bus = Gio.DBusConnection.new_for_address_sync(
    GLib.getenv("DBUS_SESSION_BUS_ADDRESS"),
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None,
    None,
)
next_id = [1]
items = []  # (bus name, object path)
host = [True]  # whether a host (a panel showing the icons) is there; the "host" command changes it


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def plain(v):
    if isinstance(v, GLib.Variant):
        v = v.unpack()
    if isinstance(v, (bytes, bytearray)):
        return list(v)
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    return v


def on_notifications(conn, sender, path, iface, method, params, invocation):
    args = params.unpack()
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("standin", "harkwell-tests", "1.0", "1.2")))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = args
        nid = replaces or next_id[0]
        next_id[0] += 1
        say({"event": "notify", "id": nid, "sender": sender, "app": app, "icon": icon, "summary": summary,
             "body": body, "actions": list(actions), "hints": sorted(hints.keys()), "timeout": timeout})
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "CloseNotification":
        conn.emit_signal(None, path, iface, "NotificationClosed", GLib.Variant("(uu)", (args[0], 3)))
        invocation.return_value(None)


def on_watcher_call(conn, sender, path, iface, method, params, invocation):
    (arg,) = params.unpack()
    if method == "RegisterStatusNotifierItem":
        name, obj = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        items.append((name, obj))
        say({"event": "item", "bus": name, "path": obj})
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (name + obj,)))
    invocation.return_value(None)


def on_watcher_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [n + p for n, p in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", host[0])
    return GLib.Variant("i", 0)


def on_name_owner_changed(conn, sender, path, iface, signal, params):
    # An item goes with the bus name that registered it (an ended process), as in a real watcher.
    name, _, new_owner = params.unpack()
    if not new_owner:
        items[:] = [(n, p) for n, p in items if n != name]


def register(xml, path, call, get=None):
    info = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    bus.register_object(path, info, call, get, None)


def call(name, path, iface, method, params, reply):
    return bus.call_sync(name, path, iface, method, params, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def item_property(name, path, prop):
    v = call(name, path, "org.freedesktop.DBus.Properties", "Get",
             GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)), "(v)")
    return v.unpack()[0]


def menu_entries(layout, out):
    ident, props, children = layout
    label = props.get("label")
    if label is not None:
        out.append({"id": ident, "label": label, "visible": props.get("visible", True),
                     "enabled": props.get("enabled", True), "type": props.get("type", "standard")})
    for child in children:
        menu_entries(child.unpack() if isinstance(child, GLib.Variant) else child, out)
    return out


def tray_state():
    if not items:
        return {"items": []}
    name, path = items[-1]
    menu_path = item_property(name, path, "Menu")
    layout = call(name, menu_path, "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                  "(u(ia{sv}av))").unpack()[1]
    return {"items": [n + p for n, p in items], "status": item_property(name, path, "Status"),
            "title": item_property(name, path, "Title"), "menuPath": menu_path,
            "menu": menu_entries(layout, [])}


def on_command(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    try:
        cmd = json.loads(line)
        what = cmd["cmd"]
        if what == "invoke":
            bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked",
                            GLib.Variant("(us)", (cmd["id"], cmd.get("action", "default"))))
            say({"answer": cmd["tag"], "ok": True})
        elif what == "tray":
            say({"answer": cmd["tag"], "ok": True, "tray": tray_state()})
        elif what == "click":
            state = tray_state()
            entry = next(e for e in state["menu"] if e["label"].replace("_", "") == cmd["label"])
            name, _ = items[-1]
            call(name, state["menuPath"], "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0), 0)), None)
            say({"answer": cmd["tag"], "ok": True})
        elif what == "host":
            # The panel goes or comes, as a desktop session without a tray extension has none.
            host[0] = bool(cmd["present"])
            path, iface = "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"
            bus.emit_signal(None, path, iface, "StatusNotifierHostRegistered" if host[0] else "StatusNotifierHostUnregistered", None)
            bus.emit_signal(None, path, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                            GLib.Variant("(sa{sv}as)", (iface, {"IsStatusNotifierHostRegistered": GLib.Variant("b", host[0])}, [])))
            say({"answer": cmd["tag"], "ok": True})
        else:
            say({"answer": cmd.get("tag"), "ok": False, "error": "unknown command " + what})
    except Exception as e:  # the test reads the failure as the answer
        say({"answer": cmd.get("tag") if isinstance(cmd, dict) else None, "ok": False, "error": str(e)})
    return True


register(NOTIFICATIONS, "/org/freedesktop/Notifications", on_notifications)
bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", None,
                     Gio.DBusSignalFlags.NONE, on_name_owner_changed)
# --no-watcher: the session starts without a panel; a real one may come later and bring its own.
names = ["org.freedesktop.Notifications"]
if "--no-watcher" not in sys.argv[1:]:
    register(WATCHER, "/StatusNotifierWatcher", on_watcher_call, on_watcher_get)
    names.append("org.kde.StatusNotifierWatcher")
for name in names:
    call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
         GLib.Variant("(su)", (name, 4)), "(u)")
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                  on_command)
loop = GLib.MainLoop()
say({"event": "ready"})
loop.run()

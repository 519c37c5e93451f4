// A StatusNotifier watcher stand-in for the window tests: on the session bus named by
// DBUS_SESSION_BUS_ADDRESS it owns org.kde.StatusNotifierWatcher and reports a registered
// host, prints "ready" once the name is its own, and runs until it is ended.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>

namespace {

// Neither method declares an out argument and each property is read-only; the handlers below and
// the null setter in the vtable rely on both.
const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)xml";

// GDBus checks the requested name against the introspection data first, so the fall-through serves
// RegisteredStatusNotifierItems with an empty string array.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer) {
  if (g_str_equal(name, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
  if (g_str_equal(name, "ProtocolVersion")) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                 GDBusMethodInvocation* invocation, gpointer) {
  // A null value sends an empty reply, which fits both methods. The reply must still be sent, or
  // the caller waits until its call times out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!info || !bus) {
    std::fprintf(stderr, "sni_standin: %s\n", error ? error->message : "no bus");
    return 1;
  }
  static const GDBusInterfaceVTable vtable = {call_method, get_property, nullptr, {}};
  // The object is exported before the name is requested, so a client that sees the name appear
  // finds the interface already there.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr,
                                    &error);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* c, const gchar*, gpointer) {
        // A null destination broadcasts the signal. This callback is dispatched by the main loop,
        // so nothing is announced before g_main_loop_run starts.
        g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierHostRegistered", nullptr, nullptr);
        std::printf("ready\n");
        // Stdout into a pipe is block-buffered; without the flush a waiting parent would not see
        // the line.
        std::fflush(stdout);
      },
      nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // GLib runs this handler from the main loop and not in signal context, so it may call
  // g_main_loop_quit, after which main returns 0.
  g_unix_signal_add(15, +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  return 0;
}

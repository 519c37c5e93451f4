/*
 * Turns asynchronous GDBus answers about the tray watcher into one atomic flag that can be read
 * without waiting. When the watcher's name gains an owner, two signal subscriptions start and the
 * property is asked for; a relevant signal only triggers another ask, and the reply alone can set
 * the flag to true. When the name loses its owner, the flag is cleared and the subscriptions end,
 * ready for the next owner.
 */
#include "platform/desktop/tray_host.h"

#include <gio/gio.h>

#include <atomic>

namespace harkwell::desktop {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Atomic because the callbacks write it while other threads may read it; the plain variables below
// have no such protection.
std::atomic<bool> present{false};
bool started = false;
guint host_signals = 0, property_signals = 0;

void ask_property(GDBusConnection* connection) {
  g_dbus_connection_call(
      connection, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        // Stays false when the call fails or the value is not a boolean, so a failed ask also
        // overwrites an earlier true.
        bool registered = false;
        if (reply) {
          GVariant* value = nullptr;
          // Unpacking "v" yields a new reference, so the value and the reply are each released.
          g_variant_get(reply, "(v)", &value);
          if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) registered = g_variant_get_boolean(value);
          if (value) g_variant_unref(value);
          g_variant_unref(reply);
        }
        present = registered;
      },
      nullptr);
}

void on_appeared(GDBusConnection* connection, const gchar*, const gchar*, gpointer) {
  // A host registering or leaving: ask again (another host may still be there).
  host_signals = g_dbus_connection_signal_subscribe(
      connection, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer) {
        // The subscription names no member, so other signals of the interface arrive here too and
        // are skipped.
        if (g_str_equal(signal, "StatusNotifierHostRegistered") || g_str_equal(signal, "StatusNotifierHostUnregistered")) {
          ask_property(c);
        }
      },
      nullptr, nullptr);
  // Property changes, for watchers that announce them that way.
  property_signals = g_dbus_connection_signal_subscribe(
      connection, kWatcherName, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath, kWatcherName,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection* c, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer) {
        ask_property(c);
      },
      nullptr, nullptr);
  // Asked after subscribing, so a host that registers in between still causes a fresh ask.
  ask_property(connection);
}

void on_vanished(GDBusConnection* connection, const gchar*, gpointer) {
  present = false;
  // GLib also calls this at the start when nobody owns the name, and with a null connection when
  // the bus is out of reach; the ids are then 0 or merely reset.
  for (guint* id : {&host_signals, &property_signals}) {
    if (connection && *id) g_dbus_connection_signal_unsubscribe(connection, *id);
    *id = 0;
  }
}

}  // namespace

void watch_tray_host() {
  if (started) return;
  started = true;
  g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared, on_vanished, nullptr,
                   nullptr);
}

bool tray_host_present() { return present; }

}  // namespace harkwell::desktop

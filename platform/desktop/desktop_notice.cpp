#include "platform/desktop/desktop_notice.h"

#include <gio/gio.h>

#include <cstdio>
#include <memory>

namespace harkwell::desktop {

namespace {

struct Notice {
  std::string app, summary, body;
};

void said_nothing(const Notice& n, const char* why) {
  std::fprintf(stderr, "%s (no desktop notification: %s)\n", n.body.c_str(), why);
}

}  // namespace

void show_desktop_notice(const std::string& app_name, const std::string& summary, const std::string& body) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, +[](GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Notice> n(static_cast<Notice*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      said_nothing(*n, error ? error->message : "no session bus");
      g_clear_error(&error);
      return;
    }
    // Servers that read markup in the body get it escaped.
    gchar* body = g_markup_escape_text(n->body.c_str(), -1);
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* args = g_variant_new("(susssasa{sv}i)", n->app.c_str(), 0u, "", n->summary.c_str(), body, &actions,
                                   &hints, -1);
    g_free(body);
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           +[](GObject* source, GAsyncResult* result, gpointer data) {
                             std::unique_ptr<Notice> n(static_cast<Notice*>(data));
                             GError* error = nullptr;
                             GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                             if (answer) {
                               g_variant_unref(answer);
                             } else {
                               said_nothing(*n, error ? error->message : "no answer");
                               g_clear_error(&error);
                             }
                           },
                           n.release());
    g_object_unref(bus);
  }, new Notice{app_name, summary, body});
}

}  // namespace harkwell::desktop

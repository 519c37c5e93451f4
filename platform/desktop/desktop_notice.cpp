#include "platform/desktop/desktop_notice.h"

#include "platform/desktop/services/services.h"

#include <gio/gio.h>

#include <cstdio>

namespace harkwell::desktop {

namespace {

struct Notice {
  std::string app, summary, body;
};

}  // namespace

void show_desktop_notice(const std::string& app_name, const std::string& summary, const std::string& body) {
  // The notification library waits for the server's answer: a worker of GLib's pool waits, not the window.
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(task, new Notice{app_name, summary, body}, [](gpointer n) { delete static_cast<Notice*>(n); });
  g_task_run_in_thread(task, +[](GTask*, gpointer, gpointer data, GCancellable*) {
    const auto& n = *static_cast<const Notice*>(data);
    try {
      services::show_notification(n.app, n.summary, n.body);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s (no desktop notification: %s)\n", n.body.c_str(), e.what());
    }
  });
  g_object_unref(task);
}

}  // namespace harkwell::desktop

// A window whose page is one drag region, moved by a real pointer (xdotool's synthetic
// input under Xvfb) for the smoke test: press on the region -> the page asks for a drag ->
// the pointer moves by (150, 100) and lets go -> the window has followed it -> exit 0.
// Each input step starts only once the previous one has been seen, never after a delay.
#include "platform/desktop/desktop.h"
#include "platform/desktop/window_services.h"
#include "tests/support/page_host.h"

#include <gtk/gtk.h>

using namespace harkwell::desktop;
using harkwell::test_support::run_page;
using harkwell::test_support::say;

namespace {

const char* kPage = R"html(<!doctype html>
<html><head><title>drag smoke</title></head>
<body style="margin:0"><div data-drag-region style="height:100vh">drag me</div>
<script>window.__DESKTOP__.core.invoke('drag_ready');</script></body></html>)html";

void run(const char* command) {
  GError* error = nullptr;
  if (!g_spawn_command_line_async(command, &error)) {
    say(std::string("cannot run xdotool: ") + (error ? error->message : "?"));
    g_clear_error(&error);
  }
}

// Once the page has asked for the drag, the pointer moves and lets go.
class DragCheck final : public AccessCheck {
 public:
  std::optional<Admission> admit(std::string_view key, std::string_view, const PageOrigin& origin) const override {
    if (key == "plugin:window|start_dragging" && app) {
      say("drag asked");
      app->run_on_main([] { run("xdotool mousemove 150 140 mousemove 250 200 mouseup 1"); });
    }
    if (origin.local) return Admission{};
    return std::nullopt;
  }
  AppHandle* app = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  Builder b;
  b.identity({"DragSmoke", "1.0.0", "org.harkwell.dragsmoke"});
  WindowConfig w;
  w.width = 400;
  w.height = 300;
  b.window(w);
  auto check = std::make_shared<DragCheck>();
  b.access_check(check);
  add_window_services(b);
  b.setup([check](AppHandle& app) { check->app = &app; });
  b.on_command([](AppHandle& app, Call& call, Responder& respond) {
    if (call.command != "drag_ready") return false;
    respond(Reply::json(nullptr));
    auto* window = static_cast<GtkWidget*>(app.window("main")->native_handle());
    int x = -1, y = -1;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    say("start at " + std::to_string(x) + " " + std::to_string(y));
    g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer a) -> gboolean {
                       if (e->x == 150 && e->y == 100) {
                         say("moved to 150 100");
                         static_cast<AppHandle*>(a)->exit(0);
                       }
                       return FALSE;
                     }),
                     &app);
    run("xdotool mousemove 100 100 mousedown 1");
    return true;
  });
  return run_page(b, kPage, argc, argv);
}

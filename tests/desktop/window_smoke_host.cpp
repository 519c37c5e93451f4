// A small application with the window-bound services, driven by its own page, for the
// smoke test. It prints one line per step:
//
//   page builds the tray icon and its menu, presses its drag region -> "page reported"
//   -> the host lists the tray menu and activates "Open" as a click would -> the page's
//   channel gets the click and reloads -> the new page makes channels numbered as the
//   earlier page's were -> the host activates "Open" again: the click belongs to the
//   earlier page and reaches none of them -> the page closes (hides), shows, closes and
//   destroys its window -> the last window is gone -> exit code 0. Each page load says its
//   id ("page load N: id") and the host says when a load is gone ("page gone: id").
#include "platform/desktop/desktop.h"
#include "platform/desktop/window_services.h"
#include "tests/support/page_host.h"

#include <gtk/gtk.h>

#include <cstdlib>

using namespace harkwell::desktop;
using harkwell::test_support::run_page;
using harkwell::test_support::say;

namespace {

const char* kPage = R"html(<!doctype html>
<html><head><title>window smoke</title></head><body>
<div id="bar" data-drag-region style="height:40px">title <span id="inner">inside</span></div>
<script>
const d = window.__DESKTOP__;
const inv = d.core.invoke;
const failure = async (promise) => {
  try { await promise; return 'no error'; } catch (e) { return String(e); }
};
async function windowSteps() {
  await inv('plugin:window|close', { label: 'main' });
  await inv('smoke_state', { step: 'after close' });
  await inv('plugin:window|show', { label: 'main' });
  await inv('plugin:window|unminimize', { label: 'main' });
  await inv('plugin:window|set_focus', { label: 'main' });
  await inv('smoke_state', { step: 'after show' });
  await inv('plugin:window|close', { label: 'main' });
  await inv('plugin:window|destroy', { label: 'main' });
}
// The second load: channels numbered as the first load's were, then the host clicks the
// first load's menu again.
async function afterReload() {
  for (let i = 0; i < 8; i++) new d.core.Channel((message) => inv('smoke_stale', { message }));
  await d.event.listen('smoke-next', () => windowSteps().catch((e) => inv('smoke_state', { step: 'failed ' + e })));
  await inv('smoke_reloaded');
}
(async () => {
  if ((await inv('smoke_load')) > 1) return afterReload();
  const out = {};
  out.before = await inv('plugin:tray|get_by_id', { id: 'main-tray' });
  const image = await inv('plugin:image|from_path', { path: d.settings.icon });
  out.badImage = await failure(inv('plugin:image|from_path', { path: '/nonexistent/x.png' }));
  const [trayRid, trayId] = await inv('plugin:tray|new', {
    options: { id: 'main-tray', tooltip: 'Harkwell', icon: image, iconAsTemplate: true },
    handler: new d.core.Channel(),
  });
  out.trayId = trayId;
  out.again = await failure(inv('plugin:tray|new', { options: { id: 'main-tray' } }));
  out.found = (await inv('plugin:tray|get_by_id', { id: 'main-tray' })) === trayRid;
  const open = new d.core.Channel((message) => {
    inv('smoke_clicked', { message }).then(() => location.reload());
  });
  const [menuRid] = await inv('plugin:menu|new', {
    kind: 'Menu',
    options: {
      items: [
        { id: 'open', text: 'Open', handler: open },
        { item: 'Separator' },
        { id: 'version', text: 'WinSmoke v3.1.0', enabled: false },
        { id: 'quit', text: 'Quit', handler: new d.core.Channel() },
      ],
    },
    handler: new d.core.Channel(),
  });
  await inv('plugin:tray|set_menu', { rid: trayRid, menu: [menuRid, 'Menu'] });
  await inv('plugin:tray|set_show_menu_on_left_click', { rid: trayRid, onLeft: true });
  out.windows = await inv('plugin:window|get_all_windows');
  // The drag region: a primary press on the marked element, one on an element inside it,
  // a secondary press, and a double press.
  const press = (id, button, detail) =>
    document.getElementById(id).dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button, detail }));
  press('bar', 0, 1);
  press('inner', 0, 1);
  press('bar', 2, 1);
  press('bar', 0, 2);
  await inv('smoke_report', out);
})().catch((e) => inv('smoke_report', { error: String(e) }));
</script></body></html>)html";

// Local pages only, as the default check; says which drag commands the page sent.
class NotingCheck final : public AccessCheck {
 public:
  std::optional<Admission> admit(std::string_view key, std::string_view, const PageOrigin& origin) const override {
    if (key == "plugin:window|start_dragging" || key == "plugin:window|internal_toggle_maximize")
      say("admitted " + std::string(key));
    if (origin.local) return Admission{};
    return std::nullopt;
  }
};

std::string menu_text(GtkWidget* menu) {
  std::string text;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) {
    auto* item = GTK_WIDGET(c->data);
    if (!text.empty()) text += "|";
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      text += "---";
      continue;
    }
    text += gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    if (!gtk_widget_get_sensitive(item)) text += " (disabled)";
  }
  g_list_free(children);
  return text;
}

// Activates the entry as a click on it would.
bool activate(GtkWidget* menu, const std::string& label) {
  bool found = false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c && !found; c = c->next) {
    auto* item = GTK_WIDGET(c->data);
    if (GTK_IS_SEPARATOR_MENU_ITEM(item) || label != gtk_menu_item_get_label(GTK_MENU_ITEM(item))) continue;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
    found = true;
  }
  g_list_free(children);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const char* icon = std::getenv("SMOKE_ICON");  // where to write the tray image
  if (!icon) return 2;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, 0x2060c0ff);
  const bool saved = gdk_pixbuf_save(pixbuf, icon, "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) return 2;

  Builder b;
  b.identity({"WinSmoke", "3.1.0", "org.harkwell.winsmoke"});
  WindowConfig w;
  w.label = "main";
  w.width = 480;
  w.height = 320;
  b.window(w);
  b.public_settings({{"icon", icon}});
  b.access_check(std::make_shared<NotingCheck>());
  b.service(std::make_shared<EventService>());
  const WindowServices services = add_window_services(b, {std::filesystem::absolute(icon).parent_path()});
  b.on_window_event([](AppHandle&, Window& window, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::Destroyed) {
      say("destroyed " + window.label());
      return;
    }
    event.prevent_close();
    window.hide();
  });
  b.on_quit([] { say("quit hook"); });
  b.on_page_gone([](AppHandle&, const std::string& page) { say("page gone: " + page); });
  b.on_command([tray = services.tray, loads = 0](AppHandle& app, Call& call, Responder& respond) mutable {
    if (call.command == "smoke_load") {
      say("page load " + std::to_string(loads + 1) + ": " + call.page);
      respond(Reply::json(++loads));
      return true;
    }
    if (call.command == "smoke_reloaded") {
      respond(Reply::json(nullptr));
      app.run_on_main([tray, &app] {
        auto icon = tray->find("main-tray");
        auto* menu = icon && icon->menu ? static_cast<GtkWidget*>(icon->menu->widget) : nullptr;
        say(std::string("activated Open after reload: ") + (menu && activate(menu, "Open") ? "yes" : "no"));
        // Both go out in this order: a stale click delivered at all would come first.
        app.emit("smoke-next", nullptr);
      });
      return true;
    }
    if (call.command == "smoke_stale") {
      say("a click on the earlier page's menu reached the new page: " + call.args["message"].dump());
      respond(Reply::json(nullptr));
      return true;
    }
    if (call.command == "smoke_report") {
      say("page reported: " + call.args.dump());
      respond(Reply::json(nullptr));
      app.run_on_main([tray] {
        auto icon = tray->find("main-tray");
        if (!icon || !icon->menu || !icon->menu->widget) {
          say("tray menu: <missing>");
          return;
        }
        auto* menu = static_cast<GtkWidget*>(icon->menu->widget);
        say("tray menu: " + menu_text(menu));
        say(std::string("activated Open: ") + (activate(menu, "Open") ? "yes" : "no"));
      });
      return true;
    }
    if (call.command == "smoke_clicked") {
      say("menu click reached the page: " + call.args["message"].dump());
      respond(Reply::json(nullptr));
      return true;
    }
    if (call.command == "smoke_state") {
      Window* main = app.window("main");
      say(call.args.value("step", "?") + ": " + (main ? (main->is_visible() ? "visible" : "hidden") : "gone"));
      respond(Reply::json(nullptr));
      return true;
    }
    return false;
  });
  return run_page(b, kPage, argc, argv);
}

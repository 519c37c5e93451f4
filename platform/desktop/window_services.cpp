#include "platform/desktop/window_services.h"

#include "platform/desktop/window_args.h"

#include <gtk/gtk.h>

#include <array>
#include <algorithm>

namespace harkwell::desktop {

using detail::CommandError;

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  if (resources_.size() >= kMaxResources) {
    throw CommandError("too many resources open (" + std::to_string(kMaxResources) + "): close one first");
  }
  const std::uint32_t rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

bool ResourceTable::close(std::uint32_t rid) { return resources_.erase(rid) != 0; }

// The last primary press seen by any of our windows, kept until its release: a drag
// started from the page needs the press's button, position and time.
struct WindowService::PressTracker {
  GtkWidget* toplevel = nullptr;
  guint button = 0;
  gdouble x_root = 0, y_root = 0;
  guint32 time = 0;
  bool down = false;
  std::array<guint, 2> signals{};
  std::array<gulong, 2> hooks{};

  static gboolean on_event(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
    auto* self = static_cast<PressTracker*>(data);
    if (n < 2) return TRUE;
    auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
    const auto* event = static_cast<const GdkEvent*>(g_value_get_boxed(&params[1]));
    if (!widget || !event) return TRUE;
    if (event->type == GDK_BUTTON_PRESS) {
      self->toplevel = gtk_widget_get_toplevel(widget);
      self->button = event->button.button;
      self->x_root = event->button.x_root;
      self->y_root = event->button.y_root;
      self->time = event->button.time;
      self->down = true;
    } else if (event->type == GDK_BUTTON_RELEASE) {
      self->down = false;
    }
    return TRUE;  // keep the hook
  }

  void install() {
    gpointer klass = g_type_class_ref(GTK_TYPE_WIDGET);
    const std::array<const char*, 2> names = {"button-press-event", "button-release-event"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      signals[i] = g_signal_lookup(names[i], GTK_TYPE_WIDGET);
      if (signals[i] != 0) hooks[i] = g_signal_add_emission_hook(signals[i], 0, &PressTracker::on_event, this, nullptr);
    }
    g_type_class_unref(klass);
  }

  void uninstall() {
    for (std::size_t i = 0; i < hooks.size(); ++i) {
      if (hooks[i] != 0) g_signal_remove_emission_hook(signals[i], hooks[i]);
      hooks[i] = 0;
    }
  }

  // Starts a move with the press that is still held in this window; false when there is none.
  bool begin_move(GtkWindow* window) {
    if (!down || button != GDK_BUTTON_PRIMARY || toplevel != GTK_WIDGET(window)) return false;
    down = false;  // one drag per press
    gtk_window_begin_move_drag(window, static_cast<gint>(button), static_cast<gint>(x_root),
                               static_cast<gint>(y_root), time);
    return true;
  }
};

WindowService::WindowService() : presses_(std::make_unique<PressTracker>()) {}
WindowService::~WindowService() = default;

void WindowService::setup(AppHandle& app) {
  if (app.headless()) return;
  // The toolkit is initialised after the services' set-up: install once the loop runs,
  // which is before any pointer event is handled.
  app.run_on_main([tracker = presses_.get()] { tracker->install(); });
}

void WindowService::shutdown(AppHandle&) { presses_->uninstall(); }

std::string WindowService::page_script() const {
  // A primary press on an element marked as a drag region (the element itself, not one
  // inside it) moves the window; a double press toggles maximised.
  return R"js((function () {
  const d = window.__DESKTOP__;
  if (!d) return;
  document.addEventListener('mousedown', (e) => {
    const el = e.target;
    if (e.button !== 0 || !el || typeof el.hasAttribute !== 'function' || !el.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    d.core.invoke(cmd, { label: d.window.label }).catch((err) => console.error(err));
  });
})();
)js";
}

bool WindowService::handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) {
  static constexpr std::array<std::string_view, 8> kCommands = {
      "get_all_windows", "show",  "unminimize",     "set_focus",
      "close",           "destroy", "start_dragging", "internal_toggle_maximize"};
  if (std::find(kCommands.begin(), kCommands.end(), command) == kCommands.end()) return false;
  try {
    if (command == "get_all_windows") {
      Json labels = Json::array();
      for (Window* w : app.windows()) labels.push_back(w->label());
      respond(Reply::json(std::move(labels)));
      return true;
    }
    const std::string label = detail::optional_string_arg(call.args, command, "label").value_or(call.window_label);
    Window* w = app.window(label);
    if (!w) throw CommandError("window not found: " + label);
    if (command == "show") {
      w->show();
    } else if (command == "unminimize") {
      w->unminimize();
    } else if (command == "set_focus") {
      w->set_focus();
    } else if (command == "close" || command == "destroy") {
      // Answer first, then act from the loop: the window may be the caller's own, and its
      // page must get the answer before the web view goes.
      const bool destroy = command == "destroy";
      respond(Reply::json(nullptr));
      app.run_on_main([&app, label, destroy] {
        if (Window* target = app.window(label)) destroy ? target->destroy() : target->close();
      });
      return true;
    } else if (auto* gw = static_cast<GtkWindow*>(w->native_handle())) {
      if (command == "start_dragging") {
        presses_->begin_move(gw);
      } else if (gtk_window_get_resizable(gw)) {
        gtk_window_is_maximized(gw) ? gtk_window_unmaximize(gw) : gtk_window_maximize(gw);
      }
    } else {
      app.record_stand_in({{"window", label}, {"call", std::string(command)}});
    }
    respond(Reply::json(nullptr));
  } catch (const std::exception& e) {
    respond(Reply::error(e.what()));
  }
  return true;
}

bool ResourcesService::handle(AppHandle&, std::string_view command, Call& call, Responder& respond) {
  if (command != "close") return false;
  try {
    const auto rid = detail::rid_arg(call.args, command, "rid");
    if (!table_->close(rid)) throw CommandError("resource id " + std::to_string(rid) + " not found");
    respond(Reply::json(nullptr));
  } catch (const std::exception& e) {
    respond(Reply::error(e.what()));
  }
  return true;
}

WindowServices add_window_services(Builder& builder, std::vector<std::filesystem::path> image_folders) {
  WindowServices s;
  s.table = std::make_shared<ResourceTable>();
  s.window = std::make_shared<WindowService>();
  s.image = std::make_shared<ImageService>(s.table, std::move(image_folders));
  s.menu = std::make_shared<MenuService>(s.table);
  s.tray = std::make_shared<TrayService>(s.table);
  s.resources = std::make_shared<ResourcesService>(s.table);
  builder.service(s.window).service(s.image).service(s.menu).service(s.tray).service(s.resources);
  return s;
}

}  // namespace harkwell::desktop

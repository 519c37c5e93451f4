/*
 * Carries out the page's tray commands and keeps the tray icons alive. handle() checks the
 * arguments, builds a TrayResource and stores it in the resource table, while by_id_ maps its text
 * id to the table's rid; later commands reach the tray by either one. Menus go through
 * attach_menu(), which copies a MenuResource's entries into the one GTK menu the indicator keeps.
 * In headless mode no indicator is created and commands that change something are recorded
 * instead. Errors thrown on the way become error replies in a single catch.
 */
#include "platform/desktop/tray_host.h"
#include "platform/desktop/window_args.h"
#include "platform/desktop/window_services.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

namespace harkwell::desktop {

namespace {

// Icons without an image of their own use a stock one.
constexpr const char* kFallbackIcon = "application-x-executable";

// Accepts 7 or [7, "Menu"], both meaning rid 7. An array must have exactly two elements with
// "Menu" second, so [7] and an empty array are rejected.
std::shared_ptr<MenuResource> menu_arg(ResourceTable& table, const Json& value, std::string_view command,
                                       std::string_view key) {
  // A menu is named as [rid, "Menu"] (the page's form) or by its rid alone.
  const Json& rid_json = value.is_array() && !value.empty() ? value[0] : value;
  if (value.is_array() && (value.size() != 2 || value[1] != "Menu"))
    detail::invalid_arg(command, key, "expected [menu resource id, \"Menu\"]");
  const auto rid = detail::rid_value(rid_json, command, key);
  auto menu = table.get<MenuResource>(rid);
  if (!menu) throw detail::CommandError(detail::unknown_resource(rid, "a menu"));
  return menu;
}

void attach_menu(TrayResource& tray) {
  // Headless trays have no indicator; their menu is kept in tray.menu alone.
  if (!tray.indicator) return;
  // The indicator gets one menu for its life: a second app_indicator_set_menu registers the
  // item with the StatusNotifier watcher again (a second icon on some panels). A new menu
  // replaces the entries of that one; the menu's exporter follows its children.
  auto* shown = static_cast<GtkWidget*>(tray.shown_menu);
  if (shown) {
    // The returned list is a separate copy, so destroying children while walking it is fine; only
    // the list itself is freed afterwards.
    GList* old = gtk_container_get_children(GTK_CONTAINER(shown));
    for (GList* it = old; it; it = it->next) gtk_widget_destroy(GTK_WIDGET(it->data));
    g_list_free(old);
  } else {
    shown = gtk_menu_new();
    // A new widget has a floating reference. Sinking it makes this tray an owner, and the
    // destructor gives that reference back.
    g_object_ref_sink(shown);
    tray.shown_menu = shown;
  }
  // Without a menu the widget just stays empty, which is how a removed menu disappears from the
  // icon.
  if (tray.menu) fill_menu_widget(shown, tray.menu);
  // True only until the first menu is set; later calls change the entries alone.
  if (!app_indicator_get_menu(static_cast<AppIndicator*>(tray.indicator)))
    app_indicator_set_menu(static_cast<AppIndicator*>(tray.indicator), GTK_MENU(shown));
}

}  // namespace

// The icon is hidden and the indicator released before the menu it shows. The menu needs both
// calls: destroy takes the widget apart, and unref drops the reference taken in attach_menu(). The
// members, tray.menu among them, are destroyed after this body, so the MenuResource outlasts the
// widgets made from it.
TrayResource::~TrayResource() {
  if (indicator) {
    app_indicator_set_status(static_cast<AppIndicator*>(indicator), APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
  }
  if (shown_menu) {
    gtk_widget_destroy(static_cast<GtkWidget*>(shown_menu));
    g_object_unref(shown_menu);
  }
}

// Also tidies up: an entry whose resource is gone is erased, which frees its id for a new tray.
// After a non-null result by_id_ is certain to hold the id, and the callers below dereference
// their second lookup on that basis.
std::shared_ptr<TrayResource> TrayService::find(std::string_view id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  auto tray = table_->get<TrayResource>(it->second);
  if (!tray) by_id_.erase(it);  // its resource was closed
  return tray;
}

// Swaps the menu of each live tray for one with a single Quit entry, each with its own copy of the
// callback. The new menu is not put in the resource table, so the tray alone keeps it alive.
void TrayService::offer_native_quit(std::function<void()> quit) {
  for (const auto& [id, rid] : by_id_) {
    auto tray = table_->get<TrayResource>(rid);
    if (!tray) continue;
    auto menu = std::make_shared<MenuResource>();
    menu->id = "native-quit";
    MenuResource::Item item;
    item.id = "quit";
    item.text = "Quit";
    item.action = quit;
    menu->items.push_back(std::move(item));
    // The old menu is held until attach_menu() has destroyed the widgets built from it.
    auto replaced = std::exchange(tray->menu, std::move(menu));
    attach_menu(*tray);
    replaced.reset();
  }
}

// True as soon as one indicator reports itself connected, provided a tray host is present; trays
// without an indicator do not count.
bool TrayService::icon_shown() {
  if (!tray_host_present()) return false;
  for (const auto& [id, rid] : by_id_) {
    auto tray = table_->get<TrayResource>(rid);
    if (!tray || !tray->indicator) continue;
    // Must be a gboolean, not a bool: g_object_get writes a full gboolean through the pointer.
    gboolean connected = FALSE;
    g_object_get(tray->indicator, "connected", &connected, nullptr);
    if (connected) return true;
  }
  return false;
}

void TrayService::shutdown(AppHandle&) {
  // The entries are cleared only after the loop, so the map does not change while it is being
  // walked.
  for (const auto& [id, rid] : by_id_) table_->close(rid);
  by_id_.clear();
}

// Returns false, without responding, only for a command it does not know. A known command returns
// true even when it fails, since the error has then been sent as the reply.
bool TrayService::handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) {
  const Json& a = call.args;
  try {
    if (command == "new") {
      static const Json kNoOptions = Json::object();
      const Json* options = detail::find_arg(a, "options");
      if (options && !options->is_object()) detail::invalid_arg(command, "options", "expected an object");
      if (!options) options = &kNoOptions;
      auto tray = std::make_shared<TrayResource>();
      auto id = detail::optional_string_arg(*options, command, "id");
      tray->id = id ? *id : "tray-" + std::to_string(next_tray_++);
      // find() forgets closed trays first, so only a live tray makes the id a duplicate.
      if (find(tray->id)) throw detail::CommandError("a tray icon with id " + tray->id + " already exists");
      tray->tooltip = detail::optional_string_arg(*options, command, "tooltip").value_or("");
      if (const Json* icon = detail::find_arg(*options, "icon")) {
        const auto rid = detail::rid_value(*icon, command, "icon");
        tray->icon = table_->get<ImageResource>(rid);
        if (!tray->icon) throw detail::CommandError(detail::unknown_resource(rid, "an image"));
      }
      if (const Json* menu = detail::find_arg(*options, "menu")) tray->menu = menu_arg(*table_, *menu, command, "menu");
      detail::optional_bool_arg(*options, command, "iconAsTemplate");  // macOS only
      tray->show_menu_on_left_click =
          detail::optional_bool_arg(*options, command, "showMenuOnLeftClick").value_or(true);
      if (const Json* handler = detail::find_arg(a, "handler")) {
        tray->handler = Channel::from_arg(*handler, call);
        if (!tray->handler) detail::invalid_arg(command, "handler", "expected a channel");
      }
      // All arguments have been checked by now, so a bad one leaves neither an icon nor a table
      // entry behind.
      if (app.headless()) {
        app.record_stand_in({{"service", "tray"},
                             {"call", "new"},
                             {"id", tray->id},
                             {"tooltip", tray->tooltip},
                             {"icon", tray->icon ? Json(tray->icon->path) : Json(nullptr)},
                             {"menu", tray->menu ? Json(tray->menu->id) : Json(nullptr)}});
      } else {
        // Without a StatusNotifier host on the session bus the indicator falls back to a
        // status icon, or shows nothing; it never waits for one.
        auto* indicator = app_indicator_new(tray->id.c_str(), tray->icon ? tray->icon->path.c_str() : kFallbackIcon,
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        tray->indicator = indicator;
        if (!tray->tooltip.empty()) app_indicator_set_title(indicator, tray->tooltip.c_str());
        if (tray->menu) attach_menu(*tray);
        // Activated last, so that the icon appears with its title and menu already in place.
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
      }
      const std::string tray_id = tray->id;
      const auto rid = table_->add(tray);
      // Entered only once the table has issued the rid. The page gets both the rid and the id,
      // which matters when the id was generated here.
      by_id_[tray_id] = rid;
      respond(Reply::json({rid, tray_id}));
      return true;
    }
    if (command == "get_by_id") {
      const auto id = detail::string_arg(a, command, "id");
      // find() runs first and drops a stale entry, so a closed tray answers null rather than a
      // dead rid.
      respond(Reply::json(find(id) ? Json(by_id_.find(id)->second) : Json(nullptr)));
      return true;
    }
    if (command == "remove_by_id") {
      const auto id = detail::string_arg(a, command, "id");
      // An unknown or already closed id is not an error: nothing is removed and the reply is null
      // as usual.
      if (find(id)) {
        table_->close(by_id_.find(id)->second);
        by_id_.erase(by_id_.find(id));
      }
      if (app.headless()) app.record_stand_in({{"service", "tray"}, {"call", "remove_by_id"}, {"id", id}});
      respond(Reply::json(nullptr));
      return true;
    }
    // Tested before the rid is read, so an unknown command is turned down as such and not as one
    // with a bad argument.
    if (command != "set_menu" && command != "set_show_menu_on_left_click" && command != "set_tooltip") return false;

    const auto rid = detail::rid_arg(a, command, "rid");
    auto tray = table_->get<TrayResource>(rid);
    if (!tray) throw detail::CommandError(detail::unknown_resource(rid, "a tray icon"));
    Json record = {{"service", "tray"}, {"call", std::string(command)}, {"id", tray->id}};
    if (command == "set_menu") {
      const Json* menu = detail::find_arg(a, "menu");
      // A missing menu removes the current one. A bad menu id throws here, before the exchange,
      // and leaves the old menu in place.
      auto next = menu ? menu_arg(*table_, *menu, command, "menu") : nullptr;
      // The replaced menu lives until the indicator has let go of it.
      auto replaced = std::exchange(tray->menu, std::move(next));
      attach_menu(*tray);
      replaced.reset();
      record["menu"] = tray->menu ? Json(tray->menu->id) : Json(nullptr);
    } else if (command == "set_show_menu_on_left_click") {
      const auto on_left = detail::optional_bool_arg(a, command, "onLeft");
      if (!on_left) detail::invalid_arg(command, "onLeft", "command set_show_menu_on_left_click missing required key onLeft");
      // The indicator's host opens the menu on a click in any case; the choice is kept.
      tray->show_menu_on_left_click = *on_left;
      record["onLeft"] = *on_left;
    } else {
      // A missing tooltip clears it: the title is then set to an empty string, whereas "new" skips
      // setting an empty one.
      tray->tooltip = detail::optional_string_arg(a, command, "tooltip").value_or("");
      if (tray->indicator) app_indicator_set_title(static_cast<AppIndicator*>(tray->indicator), tray->tooltip.c_str());
      record["tooltip"] = tray->tooltip;
    }
    if (app.headless()) app.record_stand_in(std::move(record));
    respond(Reply::json(nullptr));
  } catch (const std::exception& e) {
    respond(Reply::error(e.what()));
  }
  return true;
}

}  // namespace harkwell::desktop

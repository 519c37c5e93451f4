/*
 * Builds a menu from a page's "new" call and routes later clicks back to that page.
 * MenuService::handle checks the arguments and reads each entry through read_item; it then builds
 * a GTK menu or, when headless, records the outcome, and finally puts the MenuResource in the
 * table and answers with its table id and menu id. A clickable entry carries the item's id, and
 * its activation goes to MenuResource::click, which looks that id up in the items again.
 */
#include "platform/desktop/window_args.h"
#include "platform/desktop/window_services.h"

#include <gtk/gtk.h>

namespace harkwell::desktop {

namespace {

// The menu is held weakly because the MenuResource owns the widget whose signal holds this struct:
// a strong pointer would close a cycle and keep both alive. A click that comes after the menu is
// gone finds lock() empty and does nothing.
struct ItemClick {
  std::weak_ptr<MenuResource> menu;
  std::string item_id;
};

}  // namespace

// Appends to what the shell already holds, so filling one shell twice lists the items twice.
void fill_menu_widget(void* shell, const std::shared_ptr<MenuResource>& menu) {
  auto* widget = static_cast<GtkWidget*>(shell);
  for (const auto& item : menu->items) {
    GtkWidget* entry = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(entry, item.enabled);
      g_signal_connect_data(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              auto* click = static_cast<ItemClick*>(data);
                              if (auto m = click->menu.lock()) m->click(click->item_id);
                            }),
                            new ItemClick{menu, item.id},
                            [](gpointer data, GClosure*) { delete static_cast<ItemClick*>(data); },
                            GConnectFlags{});
    }
    gtk_widget_show(entry);
    gtk_menu_shell_append(GTK_MENU_SHELL(widget), entry);
  }
}

namespace {

GtkWidget* build_widget(const std::shared_ptr<MenuResource>& menu) {
  GtkWidget* widget = gtk_menu_new();
  // A new widget starts with a floating reference; sinking it makes it ours, to be released in
  // ~MenuResource.
  g_object_ref_sink(widget);
  fill_menu_widget(widget, menu);
  return widget;
}

MenuResource::Item read_item(const Json& value, std::size_t index, const std::string& menu_id, const Call& call) {
  static constexpr std::string_view cmd = "new";
  const std::string key = "items[" + std::to_string(index) + "]";
  if (!value.is_object()) detail::invalid_arg(cmd, key, "expected an object");
  MenuResource::Item item;
  // A separator returns from this branch with its id, text and handler left at their defaults.
  if (const Json* predefined = detail::find_arg(value, "item")) {
    if (*predefined != "Separator") detail::invalid_arg(cmd, key, "unsupported predefined item " + predefined->dump());
    item.separator = true;
    return item;
  }
  if (detail::find_arg(value, "items")) detail::invalid_arg(cmd, key, "submenus are not supported");
  item.text = detail::string_arg(value, cmd, "text");
  // The index counts separators too: in menu "menu-4", an item without an id that follows one text
  // item and one separator becomes "menu-4-2".
  item.id = detail::optional_string_arg(value, cmd, "id").value_or(menu_id + "-" + std::to_string(index));
  item.enabled = detail::optional_bool_arg(value, cmd, "enabled").value_or(true);
  if (const Json* handler = detail::find_arg(value, "handler")) {
    item.handler = Channel::from_arg(*handler, call);
    if (!item.handler) detail::invalid_arg(cmd, key + ".handler", "expected a channel");
  }
  return item;
}

}  // namespace

// An item's action goes before any channel, and its own handler before the menu's. False means
// that nothing was run or sent: the id is unknown, the item is disabled, or neither channel is
// set.
bool MenuResource::click(std::string_view item_id) const {
  for (const auto& item : items) {
    if (item.separator || item.id != item_id) continue;
    if (!item.enabled) return false;
    if (item.action) {
      item.action();
      return true;
    }
    const auto& target = item.handler ? item.handler : handler;
    if (!target) return false;
    target->send(item.id);
    return true;
  }
  return false;
}

MenuResource::~MenuResource() {
  if (widget) {
    gtk_widget_destroy(static_cast<GtkWidget*>(widget));
    g_object_unref(widget);
  }
}

bool MenuService::handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) {
  if (command != "new") return false;
  try {
    const Json& a = call.args;
    const auto kind = detail::optional_string_arg(a, command, "kind").value_or("Menu");
    if (kind != "Menu") detail::invalid_arg(command, "kind", "unsupported menu kind " + kind);
    auto menu = std::make_shared<MenuResource>();
    if (const Json* handler = detail::find_arg(a, "handler")) {
      menu->handler = Channel::from_arg(*handler, call);
      if (!menu->handler) detail::invalid_arg(command, "handler", "expected a channel");
    }
    static const Json kNoOptions = Json::object();
    const Json* options = detail::find_arg(a, "options");
    if (options && !options->is_object()) detail::invalid_arg(command, "options", "expected an object");
    if (!options) options = &kNoOptions;
    auto id = detail::optional_string_arg(*options, command, "id");
    menu->id = id ? *id : "menu-" + std::to_string(next_menu_++);
    if (const Json* items = detail::find_arg(*options, "items")) {
      if (!items->is_array()) detail::invalid_arg(command, "items", "expected an array");
      for (std::size_t i = 0; i < items->size(); ++i) {
        auto item = read_item((*items)[i], i, menu->id, call);
        // An id from the page can also meet a generated one: in menu "m", item 0 with the id "m-1"
        // collides with item 1 when that has none.
        for (const auto& other : menu->items) {
          // A click names its item by id: two items with one id could not be told apart.
          if (!item.separator && !other.separator && other.id == item.id)
            detail::invalid_arg(command, "items", "duplicate item id " + item.id);
        }
        menu->items.push_back(std::move(item));
      }
    }
    if (app.headless()) {
      Json items = Json::array();
      for (const auto& item : menu->items) {
        items.push_back(item.separator ? Json{{"item", "Separator"}}
                                       : Json{{"id", item.id}, {"text", item.text}, {"enabled", item.enabled}});
      }
      app.record_stand_in({{"service", "menu"}, {"call", "new"}, {"id", menu->id}, {"items", std::move(items)}});
    } else {
      menu->widget = build_widget(menu);
    }
    // Copied first, because the next line moves menu into the table.
    const std::string menu_id = menu->id;
    const auto rid = table_->add(std::move(menu));
    respond(Reply::json({rid, menu_id}));
  } catch (const std::exception& e) {
    respond(Reply::error(e.what()));
  }
  return true;
}

}  // namespace harkwell::desktop

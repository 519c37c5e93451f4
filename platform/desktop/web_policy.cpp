/*
 * Holds two independent decisions: a prefix test on addresses, and a pruning of WebKitGTK's
 * context menu in place. The pruning walks the menu once, asks kept about the stock action of
 * every item that is not a separator, and removes the rejects only after the walk.
 */
#include "platform/desktop/web_policy.h"

#include <webkit2/webkit2.h>

#include <vector>

namespace harkwell::desktop {

bool navigation_allowed(std::string_view uri) {
  for (std::string_view prefix : {"app://localhost/", "asset://localhost/", "ipc://localhost/"})
    if (uri.substr(0, prefix.size()) == prefix) return true;
  return uri == "app://localhost";
}

namespace {

// Works as a list of what stays: an action not named here, such as a custom item's, falls to the
// default and is dropped.
bool kept(WebKitContextMenuAction action, bool devtools) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      return devtools;
    default:
      return false;
  }
}

}  // namespace

bool filter_context_menu(WebKitContextMenu* menu, bool devtools) {
  // Collected first because removing an item during the walk would free the list node the loop
  // still needs.
  std::vector<WebKitContextMenuItem*> drop;
  bool any = false;
  // Follows kept items only; a dropped item leaves it unchanged. With devtools off, Back,
  // separator, Copy, separator, Reload, separator, Inspect keeps Copy and the second separator,
  // and the step after the loop removes that one.
  bool last_was_separator = true;  // no separator at the top
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (last_was_separator) drop.push_back(item);
      last_was_separator = true;
      continue;
    }
    if (!kept(webkit_context_menu_item_get_stock_action(item), devtools)) {
      drop.push_back(item);
      continue;
    }
    any = true;
    last_was_separator = false;
  }
  for (auto* item : drop) webkit_context_menu_remove(menu, item);
  // A separator left at the bottom.
  if (GList* last = g_list_last(webkit_context_menu_get_items(menu));
      last && webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem*>(last->data))) {
    // One removal is enough, since the loop never keeps two separators in a row.
    webkit_context_menu_remove(menu, static_cast<WebKitContextMenuItem*>(last->data));
  }
  return any;
}

}  // namespace harkwell::desktop

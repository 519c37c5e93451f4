// What a window's web view may load, and which items of the engine's context menu it keeps.
#include "platform/desktop/web_policy.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

namespace harkwell::desktop {
namespace {

TEST(WebPolicy, OnlyOurSchemesLoad) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"app://localhost/", true},
      {"app://localhost", true},
      {"app://localhost/private/note?slug=1", true},
      {"asset://localhost/%2Fhome%2Fa.wav", true},
      {"ipc://localhost/plugin%3Aapp%7Cversion", true},
      {"file:///home/ann/dropped.txt", false},
      {"https://example.com/", false},
      {"http://127.0.0.1:1420/", false},
      {"data:text/html,<p>x</p>", false},
      {"about:blank", false},
      {"javascript:alert(1)", false},
      {"app://evil.example/", false},
      {"app://localhost.evil.example/", false},
      {"", false},
  };
  for (const auto& [uri, allowed] : cases) EXPECT_EQ(navigation_allowed(uri), allowed) << uri;
}

std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu) {
  std::vector<WebKitContextMenuAction> out;
  // The item list belongs to the menu, so it is walked and not freed.
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    out.push_back(webkit_context_menu_item_is_separator(item) ? WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                                              : webkit_context_menu_item_get_stock_action(item));
  }
  return out;
}

// Inverse of actions_of, so input and expected result are written alike. The caller owns the
// returned menu and drops it with g_object_unref.
WebKitContextMenu* menu_of(const std::vector<WebKitContextMenuAction>& actions) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (auto a : actions) {
    webkit_context_menu_append(menu, a == WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(a));
  }
  return menu;
}

TEST(WebPolicy, ContextMenuKeepsEditingAndDropsNavigation) {
  constexpr auto sep = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;
  // The page's own menu: navigation only; nothing is left to show.
  WebKitContextMenu* page = menu_of({WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                                     WEBKIT_CONTEXT_MENU_ACTION_STOP, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep,
                                     WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
  // False says that nothing is left to show. The separator has to go as well, since the list must
  // end up empty.
  EXPECT_FALSE(filter_context_menu(page, false));
  EXPECT_TRUE(actions_of(page).empty());
  g_object_unref(page);

  // A text field: the editing items stay, tidy separators, no reload or link opening.
  WebKitContextMenu* field = menu_of({WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                      WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep, WEBKIT_CONTEXT_MENU_ACTION_RELOAD, sep,
                                      WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, sep,
                                      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW});
  // Dropping the reload leaves two separators side by side, which become one; dropping the link
  // leaves one at the end, which goes too. Nine entries shrink to five.
  EXPECT_TRUE(filter_context_menu(field, false));
  EXPECT_EQ(actions_of(field), (std::vector<WebKitContextMenuAction>{
                                   WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                   WEBKIT_CONTEXT_MENU_ACTION_PASTE, sep, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}));
  g_object_unref(field);

  // The inspector stays only when the developer tools are on.
  WebKitContextMenu* dev = menu_of({WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
  // Reload goes even with the developer tools on.
  EXPECT_TRUE(filter_context_menu(dev, true));
  EXPECT_EQ(actions_of(dev), std::vector<WebKitContextMenuAction>{WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT});
  g_object_unref(dev);
}

}  // namespace
}  // namespace harkwell::desktop

// What a window lets its web view do beyond our pages: which addresses may load, and which
// items of the engine's own context menu stay.
#pragma once

#include <string_view>

typedef struct _WebKitContextMenu WebKitContextMenu;

namespace harkwell::desktop {

// Our pages (app://), their calls (ipc://) and local files (asset://); nothing else replaces
// or fills a window's page.
bool navigation_allowed(std::string_view uri);

// Keeps the editing and copying items (Cut, Copy, Paste, Select All, spelling, input
// methods; the inspector with devtools on) and drops the rest: Back, Forward, Stop, Reload,
// opening links or media elsewhere, downloads. Separators are tidied. Returns false when
// nothing is left to show.
bool filter_context_menu(WebKitContextMenu* menu, bool devtools);

}  // namespace harkwell::desktop

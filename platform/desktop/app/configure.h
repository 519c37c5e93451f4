// What the application consists of, shared by the desktop executable and the devhost.
#pragma once

#include "platform/desktop/app.h"
#include "platform/desktop/ui_files.h"

#include <memory>

namespace harkwell::app {

// Throws when the application context cannot be built (unreadable settings).
void configure(desktop::Builder& builder);

// Our pages: the compiled-in table, or the folder $HARKWELL_UI_DIR when set.
std::shared_ptr<const desktop::UiFileProvider> ui_files();

}  // namespace harkwell::app

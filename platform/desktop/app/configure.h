// What the application consists of, shared by the desktop executable and the devhost.
#pragma once

#include "platform/desktop/app.h"
#include "platform/desktop/ui_files.h"

#include <memory>

namespace harkwell::app {

void configure(desktop::Builder& builder);

// Our built pages: $HARKWELL_UI_DIR, else the UI's build folder of this checkout.
std::shared_ptr<const desktop::UiFileProvider> ui_files();

}  // namespace harkwell::app

// The per-user folders of the application, as the configuration and its scopes see them.
#pragma once

#include "platform/xdg/folders.h"

namespace harkwell::context {

using AppDirs = xdg::AppFolders;

}  // namespace harkwell::context

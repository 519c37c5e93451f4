// Everything the desktop framework needs from the application, assembled once at
// start-up: configuration, package details, the capability table, the compiled-in UI
// files, the default window icon and the list of page scripts of the services.
#pragma once

#include "context/app_dirs.h"
#include "context/capabilities.h"
#include "context/config.h"
#include "context/settings.h"
#include "context/ui_files.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace harkwell::context {

inline constexpr int kIconSize = 32;
using WindowIcon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA, rows top to bottom

// The application's 32 x 32 picture, constant data.
const WindowIcon& default_window_icon();

struct ApplicationContext {
  ApplicationConfig config;
  const UiFileTable* ui_files = nullptr;
  const WindowIcon* default_window_icon = nullptr;
  PackageDetails package;
  CapabilityTable capabilities;
  AppDirs dirs;
  Settings settings;
};

// Reads the settings from the configuration folder of the process's user; throws
// SettingsError or ConfigError (start-up then fails).
ApplicationContext build_app_context();
ApplicationContext build_app_context(Settings settings, AppDirs dirs, const UiFileTable& ui_files);

// The asset protocol's check: the file's absolute path, symlinks resolved, against the
// configuration's asset scope.
bool asset_allowed(const ApplicationContext& context, const std::filesystem::path& path);

}  // namespace harkwell::context

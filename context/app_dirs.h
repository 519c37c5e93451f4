// The per-user folders of the application, named after its identifier (XDG locations).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harkwell::context {

struct AppDirs {
  std::filesystem::path config;      // $XDG_CONFIG_HOME/<identifier>
  std::filesystem::path data;        // the same folder as config
  std::filesystem::path local_data;  // $XDG_DATA_HOME/<identifier> ("$APPLOCALDATA"), web view data too
  std::filesystem::path cache;       // $XDG_CACHE_HOME/<identifier>
  std::filesystem::path log;         // local_data/logs
  std::filesystem::path resource;    // the executable's folder ("$RESOURCE")
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment and the running executable's folder.
AppDirs app_dirs(std::string_view identifier);

// XDG_* values that are unset, empty or relative are ignored (the XDG rule); the
// defaults sit below HOME (or the account's home folder when HOME is unset).
AppDirs app_dirs(std::string_view identifier, const EnvLookup& env, std::filesystem::path resource);

// The folder holding the running executable.
std::filesystem::path executable_dir();

}  // namespace harkwell::context

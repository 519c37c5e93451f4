// The per-user folders of the application after the XDG base directory rules, named
// after its identifier. The one place that reads XDG_* and HOME for them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace harkwell::xdg {

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the process environment.
EnvLookup process_environment();

// A variable that holds an absolute path; unset, empty and relative values count as
// absent (the XDG rule).
std::optional<std::filesystem::path> absolute_variable(const EnvLookup& env, const char* name);

// The base folders every XDG folder hangs off.
struct BaseFolders {
  std::filesystem::path home;         // HOME, else the account's home folder, else "/"
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path data_home;    // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path cache_home;   // $XDG_CACHE_HOME, else ~/.cache
};

BaseFolders base_folders(const EnvLookup& env);

// The application's own folders.
struct AppFolders {
  std::filesystem::path config;      // config_home/<identifier>
  std::filesystem::path data;        // the same folder as config
  std::filesystem::path local_data;  // data_home/<identifier>, web view data too
  std::filesystem::path cache;       // cache_home/<identifier>
  std::filesystem::path log;         // local_data/logs
  std::filesystem::path resource;    // the executable's folder
};

AppFolders app_folders(std::string_view identifier, const BaseFolders& base, std::filesystem::path resource);

// From the process environment, with the running executable's folder as the resource folder.
AppFolders app_folders(std::string_view identifier);

// The folder holding the running executable.
std::filesystem::path executable_dir();

}  // namespace harkwell::xdg

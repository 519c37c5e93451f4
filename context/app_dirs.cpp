/*
 * Works out the application's folders from environment variables, the user's home folder and the
 * place of the executable. The one-argument app_dirs passes getenv and executable_dir to the other
 * overload, which takes its variables through a lookup function and appends the identifier to each
 * per-user base folder.
 */
#include "context/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace harkwell::context {
namespace fs = std::filesystem;

namespace {

fs::path home_dir(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    // pw_dir points into buffer, so the path must be copied out, as this return does, before
    // buffer goes away.
    return found->pw_dir;
  }
  return "/";
}

fs::path xdg_dir(const EnvLookup& env, const char* variable, const fs::path& fallback_below_home) {
  // An empty or relative value counts as unset: XDG_CACHE_HOME=tmp gives ~/.cache, not a folder
  // below the working directory.
  if (auto value = env(variable); value && !value->empty() && fs::path(*value).is_absolute()) return *value;
  return home_dir(env) / fallback_below_home;
}

}  // namespace

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

AppDirs app_dirs(std::string_view identifier, const EnvLookup& env, fs::path resource) {
  const fs::path id{std::string(identifier)};
  AppDirs dirs;
  dirs.config = xdg_dir(env, "XDG_CONFIG_HOME", ".config") / id;
  // Same folder as config, so XDG_DATA_HOME moves only local_data and the logs below it.
  dirs.data = dirs.config;
  dirs.local_data = xdg_dir(env, "XDG_DATA_HOME", ".local/share") / id;
  dirs.cache = xdg_dir(env, "XDG_CACHE_HOME", ".cache") / id;
  dirs.log = dirs.local_data / "logs";
  dirs.resource = std::move(resource);
  return dirs;
}

AppDirs app_dirs(std::string_view identifier) {
  EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
  return app_dirs(identifier, env, executable_dir());
}

}  // namespace harkwell::context

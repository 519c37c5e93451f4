/*
 * Builds the application's per-user folder paths in two steps: base_folders resolves the home and
 * XDG base folders through a lookup function, and app_folders appends the identifier to them.
 * Nothing is created on disk. Because the lookup is a parameter, the base folders can be computed
 * from any set of variables, while the one-argument app_folders uses the real process environment.
 */
#include "platform/xdg/folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace harkwell::xdg {
namespace fs = std::filesystem;

namespace {

// A service started without HOME still belongs to an account: ask the password database
// rather than writing below "/".
fs::path account_home() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // The call returns 0 with a null result when the user has no entry, so both are checked. pw_dir
  // points into buffer; the returned path copies it before the buffer is freed.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      fs::path(found->pw_dir).is_absolute()) {
    return found->pw_dir;
  }
  return "/";
}

}  // namespace

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
}

std::optional<fs::path> absolute_variable(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

BaseFolders base_folders(const EnvLookup& env) {
  BaseFolders base;
  // Asked only when HOME is unusable: the password database may be a network service.
  if (auto home = absolute_variable(env, "HOME")) {
    base.home = std::move(*home);
  } else {
    base.home = account_home();
  }
  // Each variable falls back on its own: with HOME=/home/u and only XDG_DATA_HOME=/data set,
  // config_home is /home/u/.config and data_home is /data.
  base.config_home = absolute_variable(env, "XDG_CONFIG_HOME").value_or(base.home / ".config");
  base.data_home = absolute_variable(env, "XDG_DATA_HOME").value_or(base.home / ".local" / "share");
  base.cache_home = absolute_variable(env, "XDG_CACHE_HOME").value_or(base.home / ".cache");
  return base;
}

AppFolders app_folders(std::string_view identifier, const BaseFolders& base, fs::path resource) {
  // Must be relative: joining an absolute path with / would discard the base folder.
  const fs::path id{std::string(identifier)};
  AppFolders folders;
  folders.config = base.config_home / id;
  folders.data = folders.config;
  folders.local_data = base.data_home / id;
  folders.cache = base.cache_home / id;
  folders.log = folders.local_data / "logs";
  folders.resource = std::move(resource);
  return folders;
}

AppFolders app_folders(std::string_view identifier) {
  return app_folders(identifier, base_folders(process_environment()), executable_dir());
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Reusing ec keeps this from throwing; if the current folder cannot be read either, the result
  // is an empty path.
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

}  // namespace harkwell::xdg

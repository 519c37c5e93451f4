/*
 * Checks how per-user folders are derived from environment variables. The first test runs a table
 * of cases, passing a map-backed lookup to base_folders and its result to app_folders, so the real
 * environment stays untouched. The second uses the one-argument app_folders, which reads the
 * process environment, so it must set its variable before the call.
 */
#include "platform/xdg/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

namespace harkwell::xdg {
namespace {

namespace fs = std::filesystem;

TEST(XdgFolders, ResolutionRules) {
  // Taken from the password database at run time, so the fallback cases hold for whichever user
  // runs the tests.
  const fs::path account = getpwuid(getuid())->pw_dir;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path home, config, local_data, cache;
  };
  const Case cases[] = {
      {"defaults below HOME",
       {{"HOME", "/home/ann"}},
       "/home/ann", "/home/ann/.config/ID", "/home/ann/.local/share/ID", "/home/ann/.cache/ID"},
      {"XDG variables win",
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/x/conf"}, {"XDG_DATA_HOME", "/x/data"}, {"XDG_CACHE_HOME", "/x/cache"}},
       "/home/ann", "/x/conf/ID", "/x/data/ID", "/x/cache/ID"},
      {"empty and relative values are ignored",
       {{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_CACHE_HOME", "./c"}},
       "/home/ann", "/home/ann/.config/ID", "/home/ann/.local/share/ID", "/home/ann/.cache/ID"},
      {"no HOME: the account's home folder",
       {{"XDG_CACHE_HOME", "/x/cache"}},
       account, account / ".config/ID", account / ".local/share/ID", "/x/cache/ID"},
      {"a relative HOME counts as none",
       {{"HOME", "ann"}},
       account, account / ".config/ID", account / ".local/share/ID", account / ".cache/ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps an unset variable (nullopt) distinct from one set to an empty string, which the third
    // case relies on.
    EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const BaseFolders base = base_folders(env);
    EXPECT_EQ(base.home, c.home);
    const AppFolders dirs = app_folders("ID", base, "/opt/harkwell");
    EXPECT_EQ(dirs.config, c.config);
    // data follows the config folder, not XDG_DATA_HOME: in the second case it is /x/conf/ID,
    // while local_data is /x/data/ID.
    EXPECT_EQ(dirs.data, c.config);
    EXPECT_EQ(dirs.local_data, c.local_data);
    EXPECT_EQ(dirs.cache, c.cache);
    EXPECT_EQ(dirs.log, c.local_data / "logs");
    EXPECT_EQ(dirs.resource, "/opt/harkwell");
  }
}

TEST(XdgFolders, FromTheProcessNamedAfterTheIdentifier) {
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  const AppFolders dirs = app_folders("com.olvenmark.harkwell");
  EXPECT_EQ(dirs.local_data, "/x/data/com.olvenmark.harkwell");
  EXPECT_EQ(dirs.resource, executable_dir());
  // Holds only if the test binary's folder contains an entry named xdg_tests.
  EXPECT_TRUE(fs::exists(dirs.resource / "xdg_tests"));
}

}  // namespace
}  // namespace harkwell::xdg

/*
 * Checks how base folders are resolved from a number or a name, how user folders are read from
 * user-dirs.dirs, and how path strings are joined, split and normalized. Most checks send a
 * command through call() and compare its JSON answer or its error text, while the user folder test
 * asks BaseDirs directly. Expected folders are built from the fixture's tmp and home, so the
 * environment must already point there.
 */
#include "tests/services/support.h"

namespace harkwell::services::testing {
namespace {

using ServicesPaths = ServicesTest;

// The alias gives these tests a suite name of their own on the same fixture. Rows 13 and 3 differ
// only in the application id: config/com.harkwell.test against config.
TEST_F(ServicesPaths, BaseFoldersFollowTheXdgVariables) {
  const fs::path t = tmp.path();
  struct Case {
    Json directory;
    fs::path expected;
  } cases[] = {
      {15, t / "data" / "com.harkwell.test"},
      {"AppLocalData", t / "data" / "com.harkwell.test"},
      {13, t / "config" / "com.harkwell.test"},
      {14, t / "config" / "com.harkwell.test"},
      {16, t / "cache" / "com.harkwell.test"},
      {11, t / "resources"},
      {3, t / "config"},
      {5, t / "data"},
      {21, home},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", c.directory}}).json(), c.expected.string())
        << c.directory;
  }
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 11}, {"path", "icons/tray.png"}}).json(),
            (t / "resources" / "icons" / "tray.png").string());
  EXPECT_EQ(call("plugin:path|resolve_directory", {{"directory", 99}}).error(),
            "invalid args `directory` for command `resolve_directory`: unknown base directory 99");
}

TEST_F(ServicesPaths, UserFoldersComeFromUserDirsFile) {
  write_file(tmp.path() / "config" / "user-dirs.dirs",
             "# written by xdg-user-dirs-update\n"
             "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
             "XDG_MUSIC_DIR=\"/srv/music\"\n"
             "XDG_VIDEOS_DIR=\"relative\"\n");
  const BaseDirs dirs = BaseDirs::from_environment("id.app", "/opt/app");
  EXPECT_EQ(*dirs.get(BaseDirectory::Document), home / "Dokumente");
  EXPECT_EQ(*dirs.get(BaseDirectory::Audio), fs::path("/srv/music"));
  // A relative entry gives no folder at all, whereas Desktop, which has no line in the file, falls
  // back to a folder under home.
  EXPECT_FALSE(dirs.get(BaseDirectory::Video).has_value());
  EXPECT_EQ(*dirs.get(BaseDirectory::Desktop), home / "Desktop");
}

TEST_F(ServicesPaths, TextOperations) {
  // Joining "a", "./b" and "../c" drops the dot and lets ".." cancel b, leaving a/c. An empty list
  // gives ".", and `ext` is passed without its dot.
  struct Case {
    const char* key;
    Json args;
    Json expected;  // a string answer, or {"error": text}
  } cases[] = {
      {"join", {{"paths", {"/home/u/.local/share/app", "models"}}}, "/home/u/.local/share/app/models"},
      {"join", {{"paths", {"/a/", "b", "", "c.txt"}}}, "/a/b/c.txt"},
      {"join", {{"paths", {"a", "./b", "../c"}}}, "a/c"},
      {"join", {{"paths", Json::array()}}, "."},
      {"basename", {{"path", "/a/b/file.tar.gz"}}, "file.tar.gz"},
      {"basename", {{"path", "/a/b/file.tar.gz"}, {"ext", "gz"}}, "file.tar"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"basename", {{"path", "/"}}, {{"error", "path has no base name: /"}}},
      {"dirname", {{"path", "/a/b/c"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "/"}}, {{"error", "path has no parent: /"}}},
      {"normalize", {{"path", "/a/./b/../c//d"}}, "/a/c/d"},
      {"normalize", {{"path", "a/.."}}, "."},
  };
  for (const auto& c : cases) {
    auto out = call(std::string("plugin:path|") + c.key, c.args);
    if (c.expected.is_object()) {
      EXPECT_EQ(out.error(), c.expected["error"]) << c.key << " " << c.args;
    } else {
      // An unexpected error is compared as text, so the failure output shows its message.
      EXPECT_EQ(out.ok() ? out.json() : Json(out.error()), c.expected) << c.key << " " << c.args;
    }
  }
}

}  // namespace
}  // namespace harkwell::services::testing

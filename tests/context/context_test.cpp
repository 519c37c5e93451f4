// Configuration, per-user folders, settings, the compiled-in UI table and the assembled
// application context.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <chrono>
#include <functional>
#include <future>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "context/app_context.h"
#include "context/scope.h"
#include "tests/support/files.h"

namespace harkwell::context {

// Generated at build time from tests/context/ui_sample.
const UiFileTable& sample_ui_files();

namespace {

namespace fs = std::filesystem;

using harkwell::test_support::read_file;

// HARKWELL_SOURCE_DIR has to be set when the tests run: a path cannot be made from the null
// pointer getenv gives for an unset name.
fs::path sample_dir() { return fs::path(std::getenv("HARKWELL_SOURCE_DIR")) / "tests/context/ui_sample"; }

// The expected values are written out here rather than taken from the application's constants, so
// a change of identity, window size or plugin has to be made here as well.
TEST(Configuration, IdentityWindowAndServices) {
  auto config = application_config();
  EXPECT_EQ(config.product_name, "Harkwell");
  EXPECT_EQ(config.version, "2.0.3");
  EXPECT_EQ(config.identifier, "com.olvenmark.harkwell");
  // An assertion that ends the test, because windows[0] is read right after it.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Harkwell");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.width, 1000);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 800);
  EXPECT_EQ(w.min_height, 600);
  // Passes only when neither maximum counts as set; one of the two is enough to fail it.
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_FALSE(w.center);
  EXPECT_TRUE(w.resizable);
  EXPECT_EQ(w.theme, Theme::Light);
  // Compared as dumped text, so a second scheme or another plugin entry fails here, not just a
  // changed one.
  EXPECT_EQ(config.plugins.dump(), R"({"deep-link":{"desktop":{"schemes":["harkwell"]}}})");
  // The extra parentheses keep the macro from taking the comma between the two patterns for the
  // start of another argument.
  EXPECT_EQ(config.asset_scope_allow, (std::vector<std::string>{"$ASSET/**", "$APPLOCALDATA/**"}));

  // The address passed in comes back as the authors; the other fields do not depend on it.
  auto package = package_details("hello@example.com");
  EXPECT_EQ(package.name, "Harkwell");
  EXPECT_EQ(package.version, (SemVer{2, 0, 3, "", ""}));
  EXPECT_EQ(package.description, "Harkwell App");
  EXPECT_EQ(package.package_name, "harkwell");
  EXPECT_EQ(package.authors, "hello@example.com");

  EXPECT_TRUE(is_app_link("harkwell://auth/callback?code=1"));
  // The scheme is compared without regard to case, but as a whole: "harkwellx" below begins with
  // the right letters and is still refused.
  EXPECT_TRUE(is_app_link("HARKWELL://x"));
  EXPECT_FALSE(is_app_link("https://example.com"));
  EXPECT_FALSE(is_app_link("harkwellx://x"));
}

// Every icon the configuration names is a PNG the build rendered, of the size its name says,
// and the hicolor sizes the desktop entry installs are there too.
TEST(Configuration, IconsExistInTheirSizes) {
  // Reads the size from the file's head alone. A PNG has an 8-byte signature, then the length and
  // type of its first chunk (4 bytes each), then width at byte 16 and height at byte 20, so 24
  // bytes are enough. A shorter file, or one without "PNG" at byte 1, gives {0, 0}, which equals
  // no expected size.
  auto png_size = [](const fs::path& p) {
    std::string head = read_file(p).substr(0, 24);
    if (head.size() < 24 || head.compare(1, 3, "PNG") != 0) return std::pair<unsigned, unsigned>{0, 0};
    auto be32 = [&](std::size_t at) {
      unsigned v = 0;
      // PNG numbers are big-endian: the bytes 00 00 01 00 build up as 0, 0, 1, 256. Without the
      // cast, a byte of 0x80 or more would be sign-extended where char is signed and spoil the
      // higher bits.
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(head[at + i]);
      return v;
    };
    return std::pair<unsigned, unsigned>{be32(16), be32(20)};
  };
  const fs::path build = std::getenv("HARKWELL_BUILD_DIR");
  // The @2x name stands for twice its nominal size, so 128x128@2x has to measure 256 pixels.
  const std::map<std::string, unsigned> expected = {
      {"icons/32x32.png", 32}, {"icons/128x128.png", 128}, {"icons/128x128@2x.png", 256}};
  auto config = application_config();
  // With an empty list the loop below would check nothing and the test would pass.
  ASSERT_FALSE(config.icons.empty());
  for (const auto& icon : config.icons) {
    SCOPED_TRACE(icon);
    // Has to end the test on an unknown name, since expected.at would throw for it. An icon added
    // to the configuration therefore needs its size in the map.
    ASSERT_TRUE(expected.count(icon));
    EXPECT_EQ(png_size(build / icon), std::make_pair(expected.at(icon), expected.at(icon)));
  }
  // Folder names are built from the size, 24 giving "24x24", and both sides of the picture must
  // match it.
  for (unsigned px : {16u, 24u, 32u, 48u, 64u, 128u, 256u, 512u}) {
    auto dir = std::to_string(px) + "x" + std::to_string(px);
    SCOPED_TRACE(dir);
    EXPECT_EQ(png_size(build / "icons/hicolor" / dir / "apps/com.olvenmark.harkwell.png"), std::make_pair(px, px));
  }
  EXPECT_TRUE(fs::is_regular_file(build / "icons/hicolor/scalable/apps/com.olvenmark.harkwell.svg"));
}

TEST(Configuration, SemanticVersions) {
  // The pre-release part ends at the plus sign, and both suffixes keep their inner dots: "rc.1"
  // and "build.5".
  EXPECT_EQ(parse_semver("10.20.30-rc.1+build.5"), (SemVer{10, 20, 30, "rc.1", "build.5"}));
  // Each text breaks one rule: too few or too many parts, a leading zero, a part that is no
  // number, a suffix announced by - or + but left empty, a sign.
  for (const char* bad : {"", "2.0", "2.0.3.4", "02.0.3", "2.x.3", "2.0.3-", "2.0.3+", "-1.0.0"}) {
    EXPECT_THROW(parse_semver(bad), ConfigError) << bad;
  }
}

// Each test has one folder holding at most one settings.json. Nothing is kept between loads, so a
// test may write and load as often as it likes, and each load sees the last text written.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own: the cases run in processes of their own, side by side.
    std::string pattern = (fs::temp_directory_path() / "harkwell-settings-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer it is given, so it needs writable data, and
    // afterwards the pattern holds the real folder name.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  // Runs after a failed assertion as well. A symbolic link in the folder is removed as a link,
  // without touching its target.
  void TearDown() override { fs::remove_all(dir_); }
  // Opening truncates the former text, and the temporary stream closes at the end of the
  // statement, so the file is complete before a load follows.
  void write(const std::string& text) { std::ofstream(dir_ / "settings.json") << text; }
  // The environment is a function handed to load_settings, so tests choose its contents without
  // changing the process's own. A name not in the map comes back as nullopt, which stands for an
  // unset variable.
  Settings load(std::map<std::string, std::string> env = {}) {
    return load_settings(dir_, [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  }
  fs::path dir_;
};

TEST_F(SettingsTest, FileThenEnvironmentOverrides) {
  EXPECT_EQ(load().model_bucket_url, "");  // no file: every value empty
  // ... but the meeting hosts, which default to the five services' hosts in their order.
  const std::vector<std::string> five = {"meet.google.com", "zoom.us", "teams.microsoft.com", "webex.com",
                                         "gotomeeting.com"};
  EXPECT_EQ(load().meeting_link_hosts, five);
  // A file that does not mention the hosts leaves the defaults in place.
  write(R"({"contact_email": "a@example.com"})");
  EXPECT_EQ(load().meeting_link_hosts, five);
  EXPECT_EQ(public_settings_json(load())["meeting_link_hosts"], five);
  // A list in the file replaces the five defaults; it is not added to them.
  write(R"({"meeting_link_hosts": ["only.example.com"]})");
  EXPECT_EQ(load().meeting_link_hosts, std::vector<std::string>{"only.example.com"});
  // settings.example.json shows the same five.
  std::ifstream example(fs::path(std::getenv("HARKWELL_SOURCE_DIR")) / "settings.example.json");
  EXPECT_EQ(nlohmann::json::parse(example)["meeting_link_hosts"], five);
  write(R"({"model_bucket_url": "https://file.example.com", "google_client_secret": "s3cret",
            "meeting_link_hosts": ["meet.example.com"], "contact_email": "a@example.com"})");
  // Two of these variables override keys of the file and the third, HARKWELL_AUTH_URL, sets one
  // the file lacks. The hosts arrive as one text: it is cut at the commas, blanks around a piece
  // go and empty pieces are dropped, so "a.example.com, b.example.com,," gives two hosts.
  auto s = load({{"HARKWELL_MODEL_BUCKET_URL", "https://env.example.com"},
                 {"HARKWELL_MEETING_LINK_HOSTS", "a.example.com, b.example.com,,"},
                 {"HARKWELL_AUTH_URL", "https://auth.example.com"}});
  EXPECT_EQ(s.model_bucket_url, "https://env.example.com");
  EXPECT_EQ(s.auth_url, "https://auth.example.com");
  // No variable names this key or the next, so the file's values stay.
  EXPECT_EQ(s.contact_email, "a@example.com");
  EXPECT_EQ(s.google_client_secret, "s3cret");
  EXPECT_EQ(s.meeting_link_hosts, (std::vector<std::string>{"a.example.com", "b.example.com"}));

  auto pub = public_settings_json(s);
  EXPECT_EQ(pub["google_client_secret"], "s3cret");  // the page renews calendar tokens with it
  EXPECT_EQ(pub["model_bucket_url"], "https://env.example.com");
}

// A misspelled key is not a setting: it is named (never its value) for the start-up to report.
TEST_F(SettingsTest, KeysThatNameNoSettingAreListed) {
  // Keys are matched with regard to case, so Model_Bucket_URL is unknown. Its value is a number
  // where the real key takes a text, yet loading succeeds: the value of an unknown key is not
  // judged.
  write(R"({"auth_ulr": "https://s3cret.example.com", "terms_url": "https://t.example.com", "Model_Bucket_URL": 1,
            "meeting_link_hosts": []})");
  const auto s = load();
  // Sorted by character code, not in file order: the capital M comes before the small a, although
  // auth_ulr stands first in the file.
  EXPECT_EQ(s.unknown_keys, (std::vector<std::string>{"Model_Bucket_URL", "auth_ulr"}));
  // Unknown keys do not spoil the known ones beside them.
  EXPECT_EQ(s.terms_url, "https://t.example.com");
  EXPECT_FALSE(public_settings_json(s).contains("unknown_keys"));
  write(R"({"terms_url": "https://t.example.com"})");
  EXPECT_TRUE(load().unknown_keys.empty());
}

TEST_F(SettingsTest, BadFilesNameTheKeyNeverTheValue) {
  // One input for each way to fail: syntax, the top-level type, a list where a text belongs and a
  // text where a list belongs. The last two carry the marker "s3cret" that must not show up in the
  // message.
  const char* cases[] = {
      "{ not json",
      "[1, 2]",
      R"({"google_client_secret": ["s3cret-in-a-list"]})",
      R"({"meeting_link_hosts": "s3cret.example.com"})",
  };
  for (const char* text : cases) {
    write(text);
    try {
      load();
      // Reached only when load did not throw; without it a file wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << text;
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
}

// Only a regular file is read: a FIFO would keep the start-up waiting for a writer, a folder
// or a file nested without end would fail unreadably. Each is named in a clear message, at once.
TEST_F(SettingsTest, WhatIsNoPlainSettingsFileIsRefusedAtOnce) {
  const fs::path file = dir_ / "settings.json";
  // The ending that the four messages below share.
  const std::string expected = "; expected a JSON object of settings like settings.example.json";
  // `make` puts the offending thing at the settings path when the loop reaches its case. The deep
  // file is 200,000 bytes, under the 1 MiB limit, so it is the nesting that gets refused. The
  // large one is 1,048,577 bytes, a single byte over.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, file.string() + " is not a regular file" + expected},
      {"folder", [&] { fs::create_directories(file); }, file.string() + " is not a regular file" + expected},
      {"deep", [&] { write(std::string(100000, '[') + std::string(100000, ']')); },
       file.string() + " nests deeper than 256 levels" + expected},
      {"large", [&] { write("{}"), fs::resize_file(file, (1u << 20) + 1); }, file.string() + " is larger than 1 MiB" + expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all, since the case before may have left a FIFO, a folder or a file here; a path that
    // does not exist is no error.
    fs::remove_all(file);
    c.make();
    // Loading runs on another thread so that the wait below can notice a load that blocks, as
    // opening a FIFO without a writer would.
    auto loading = std::async(std::launch::async, [&] {
      try {
        load();
        // Equal to none of the expected messages, so an input that loads after all fails the
        // comparison.
        return std::string("<loaded>");
      } catch (const SettingsError& e) {
        return std::string(e.what());
      }
    });
    ASSERT_EQ(loading.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "start-up waits";
    EXPECT_EQ(loading.get(), c.message);
  }
  // A link to a settings file elsewhere (a dotfiles folder) is read as before.
  fs::remove_all(file);
  std::ofstream(dir_ / "real.json") << R"({"contact_email": "a@example.com"})";
  fs::create_symlink(dir_ / "real.json", file);
  EXPECT_EQ(load().contact_email, "a@example.com");
}

// A broken file is reported with where and what: the file, the line and column of a syntax
// error or the key of a wrong type, and what was expected.
TEST_F(SettingsTest, MessagesSayWhereAndWhatWasExpected) {
  const std::string file = (dir_ / "settings.json").string();
  // Positions count from 1 and point at the last character read. In the first case the third line
  // has two blanks and the 11 characters of "terms_url" with its quotes, hence column 13. In the
  // second, 25 characters come before the s of s3cret, hence column 26.
  struct Case {
    const char* name;
    const char* text;
    std::string message;
  } cases[] = {
      {"missing comma", "{\n  \"auth_url\": \"https://a.example\"\n  \"terms_url\": \"s3cret\"\n}",
       file + ", line 3, column 13: not valid JSON (syntax error while parsing object - unexpected string literal; "
              "expected '}'); expected a JSON object of settings like settings.example.json"},
      {"unquoted value", "{\"google_client_secret\": s3cret}",
       file + ", line 1, column 26: not valid JSON (syntax error while parsing value - invalid literal); "
              "expected a JSON object of settings like settings.example.json"},
      {"list", "[1, 2]",
       file + " is not a JSON object (it holds a list); expected a JSON object of settings like settings.example.json"},
      {"number for text", "{\"contact_email\": 5}", file + ": `contact_email` must be a text (in double quotes), not a number"},
      {"hosts as text", "{\"meeting_link_hosts\": \"s3cret.example.com\"}",
       file + ": `meeting_link_hosts` must be a list of texts, like [\"meet.google.com\", \"zoom.us\"], not a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    try {
      load();
      ADD_FAILURE() << "loaded";
    } catch (const SettingsError& e) {
      // The whole message is compared, so any change of wording has to be made here too.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(UiTable, EveryEntryDecodesToItsFile) {
  const auto& table = sample_ui_files();
  EXPECT_TRUE(table.built());
  std::size_t files = 0;
  // The bool adds 1 for a file and 0 for a folder.
  for (const auto& e : fs::recursive_directory_iterator(sample_dir())) files += e.is_regular_file();
  // Equal counts, together with the strict order and the content check below, mean that no sample
  // file is left out of the table.
  ASSERT_EQ(table.size(), files);
  std::string previous;
  for (const auto& entry : table.entries()) {
    EXPECT_LT(previous, entry.path);  // sorted, no duplicates
    previous = std::string(entry.path);
    auto content = table.get(entry.path);
    ASSERT_TRUE(content) << entry.path;
    // The leading slash is cut off first: joined to an absolute path, sample_dir() would be
    // dropped from the result.
    EXPECT_EQ(*content, read_file(sample_dir() / std::string(entry.path.substr(1)))) << entry.path;
  }
  // Identical files share one stored stream.
  auto find = [&](std::string_view path) {
    for (const auto& e : table.entries()) {
      if (e.path == path) return e.stored.data();
    }
    return static_cast<const char*>(nullptr);
  };
  // Needed before the next comparison, which would also hold if neither path were found.
  EXPECT_NE(find("/harkwell.png"), nullptr);
  EXPECT_EQ(find("/harkwell.png"), find("/_app/immutable/assets/harkwell.Dk2.png"));

  // One source expression per script, computed from the files.
  EXPECT_EQ(table.script_hashes("/index.html"),
            (std::vector<std::string_view>{"'sha256-wBpN2oQJwKwbU7kiO4cA+b5KkCQkXPjsElzuv09/Vwk='",
                                           "'sha256-lMDmFh+xV7QgIH6TwJO61TM38AM3JTDXTlQcq0h0qtw='"}));
}

// The application's own table, when the UI was built before the executable.
TEST(UiTable, EmbeddedTableHoldsTheUiBuild) {
  const auto& table = embedded_ui_files();
  const fs::path folder = std::getenv("HARKWELL_UI_BUILD_DIR");
  // A build without the UI is valid: the table then has to be empty, and the rest is skipped
  // rather than failed.
  if (!table.built()) {
    EXPECT_EQ(table.size(), 0u);
    GTEST_SKIP() << "no UI build in " << folder;
  }
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // Table paths start with a slash and use forward slashes, so a file x.js in the folder _app is
    // looked up as "/_app/x.js".
    const std::string path = "/" + e.path().lexically_relative(folder).generic_string();
    auto content = table.get(path);
    ASSERT_TRUE(content) << path;
    // Compared inside EXPECT_TRUE so that a failure prints the path and not the contents of two
    // files.
    EXPECT_TRUE(*content == read_file(e.path())) << path;
  }
  // Each file was found above, so equal counts mean the table holds nothing besides them.
  EXPECT_EQ(table.size(), files);
  EXPECT_TRUE(table.get("/index.html")) << "an index.html to fall back to";
}

TEST(UiTable, UndecodableStreamsAndEmptyTables) {
  // The length is given because the bytes include zeros: taken as a C string, the text would end
  // after two.
  const UiEntry entries[] = {{"/index.html", std::string_view("\x1b\x03\x00\x00", 4)}};
  const std::uint32_t seeds[] = {0};
  const std::int32_t slots[] = {0};
  UiFileTable broken(entries, {seeds, slots}, {}, true);
  EXPECT_FALSE(broken.get("/index.html"));
  // No entries, seeds or slots: a lookup has nothing to index and must still come back empty.
  UiFileTable empty({}, {}, {}, false);
  EXPECT_FALSE(empty.get("/index.html"));
  // Exact lookup only.
  const auto& table = sample_ui_files();
  EXPECT_TRUE(table.get("/index.html"));
  // These three each differ from the stored path in one point: a capital letter, no leading slash,
  // a slash at the end.
  EXPECT_FALSE(table.get("/Index.html"));
  EXPECT_FALSE(table.get("index.html"));
  EXPECT_FALSE(table.get("/index.html/"));
}

TEST(AppContext, AssemblesConfigurationTableAndFiles) {
  fs::path root = fs::temp_directory_path() / "harkwell-app-context";
  // The folder's name is fixed, so what an interrupted run left behind is cleared first.
  fs::remove_all(root);
  AppDirs dirs;
  dirs.local_data = root / "share" / kIdentifier;
  dirs.config = dirs.data = root / "config" / kIdentifier;
  dirs.cache = root / "cache" / kIdentifier;
  dirs.log = dirs.local_data / "logs";
  dirs.resource = root / "bin";
  fs::create_directories(dirs.local_data / "audio-recordings");
  // A sibling of the application's own folder under "share"; the refused paths below lead here.
  fs::create_directories(root / "share" / "keyrings");
  Settings settings;
  settings.model_bucket_url = "https://models.example.com/";
  settings.contact_email = "hello@example.com";

  auto context = build_app_context(settings, dirs, sample_ui_files());
  EXPECT_EQ(context.config.identifier, kIdentifier);
  EXPECT_EQ(context.package.authors, "hello@example.com");
  // An exact count: granting or withdrawing a permission means changing this number.
  EXPECT_EQ(context.capabilities.grants.size(), 191u);
  // A false result is the pass here, for an address under the model_bucket_url set above.
  EXPECT_FALSE(check_http_url(context.capabilities, {1}, "https://models.example.com/parakeet.zip"));
  // Compares addresses: the context points at the table it was given, which therefore has to
  // outlive it.
  EXPECT_EQ(context.ui_files, &sample_ui_files());

  // The icon: 32 x 32 RGBA, opaque inside, transparent in the corners.
  ASSERT_NE(context.default_window_icon, nullptr);
  const auto& icon = *context.default_window_icon;
  // 32 x 32 pixels of 4 bytes each are 4096 bytes, with the alpha value last in each pixel.
  EXPECT_EQ(icon.size(), 4096u);
  EXPECT_EQ(icon[3], 0);
  // Row 16, column 5 is pixel 517, so its alpha is byte 517 * 4 + 3 = 2071.
  EXPECT_EQ(icon[(16 * 32 + 5) * 4 + 3], 255);

  // Asset protocol: the application's own local data only.
  EXPECT_TRUE(asset_allowed(context, dirs.local_data / "audio-recordings" / "abc.wav"));
  EXPECT_FALSE(asset_allowed(context, root / "share" / "keyrings" / "login.keyring"));
  // Starts with the allowed folder as text but leads to "share/keyrings", so comparing beginnings
  // without resolving ".." would let it through.
  EXPECT_FALSE(asset_allowed(context, dirs.local_data / ".." / "keyrings" / "login.keyring"));
  EXPECT_FALSE(asset_allowed(context, "/etc/passwd"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace harkwell::context

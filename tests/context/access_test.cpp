// The capability table and the scope checks behind every framework command.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "context/capabilities.h"
#include "context/scope.h"

namespace harkwell::context {
namespace {

namespace fs = std::filesystem;

// Built on the first call and then shared as const by the tests. A test that needs another model
// setting builds its own table, as HttpUrls does with an empty one.
const CapabilityTable& table() {
  static const CapabilityTable t = build_capability_table("https://models.example.com");
  return t;
}

// Pins the table's shape: the exact totals, the form of the grants and the scopes attached to
// them. Adding or removing a granted command changes the totals here, so they have to be updated
// together with the table.
TEST(CapabilityTable, KeysAndGrantForms) {
  const auto& t = table();
  EXPECT_EQ(t.grants.size(), 191u);
  std::size_t ui_keys = 0, all_window_keys = 0;
  std::set<std::string> services;
  for (const auto& [key, grants] : t.grants) {
    // rfind with start position 0 can only match at the front, so this is a prefix test. It is an
    // ASSERT because the next line cuts the key on the assumption that the prefix is there.
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    // "plugin:" is 7 characters long. For "plugin:fs|exists" the bar is at index 9, so 9 - 7 = 2
    // characters are taken, giving "fs".
    services.insert(key.substr(7, key.find('|') - 7));
    for (const auto& g : grants) {
      // A grant open to every window label must stay restricted to local pages and carry no scope
      // key.
      if (g.windows == std::vector<std::string>{"*"}) {
        ++all_window_keys;
        EXPECT_EQ(g.origin.kind, GrantOrigin::Kind::Local) << key;
        EXPECT_FALSE(g.scope_key) << key;
      }
    }
    // The UI-windows form is two grants: our pages, and asset pages.
    std::size_t ui_grants = 0;
    for (const auto& g : grants) {
      // The vectors are compared element by element, so the order of the two labels counts as
      // well.
      if (g.windows == std::vector<std::string>{"main", "notification"}) {
        ++ui_grants;
        if (g.origin.kind == GrantOrigin::Kind::Remote) {
          EXPECT_EQ(g.origin.url_pattern, "asset://localhost");
        }
      }
    }
    // A command has either none of these grants or the pair; a single one would leave out one of
    // the two kinds of page.
    if (ui_grants > 0) {
      EXPECT_EQ(ui_grants, 2u) << key;
      ++ui_keys;
    }
  }
  // 166 + 29 is 195, more than the 191 keys, so the two forms overlap. The three grants of
  // plugin:event|listen fit that: the UI pair plus the all-windows grant.
  EXPECT_EQ(ui_keys, 166u);
  EXPECT_EQ(all_window_keys, 29u);
  EXPECT_EQ(services.size(), 19u);  // 18 services with the UI-windows grant, plus the store
  EXPECT_EQ(t.grants.at("plugin:event|listen").size(), 3u);

  // Each HTTP command has its own scope key, and all grants of one command must carry the same
  // key, so the page's origin does not change which URLs are in reach.
  const std::pair<const char*, std::uint64_t> http[] = {
      {"plugin:http|fetch", 1}, {"plugin:http|fetch_cancel", 2}, {"plugin:http|fetch_read_body", 3},
      {"plugin:http|fetch_send", 4}};
  for (const auto& [key, scope] : http) {
    for (const auto& g : t.grants.at(key)) EXPECT_EQ(g.scope_key, scope) << key;
  }
  ASSERT_EQ(t.command_scopes.size(), 4u);
  for (const auto& [key, scope] : t.command_scopes) {
    // ASSERT rather than EXPECT, since the next line reads allow[0].
    ASSERT_EQ(scope.allow.size(), 1u);
    EXPECT_EQ(scope.allow[0].dump(), R"({"url":"https://models.example.com"})");
  }
  EXPECT_EQ(t.global_scopes.at("fs").allow.size(), 4u);
  EXPECT_EQ(t.global_scopes.at("opener").allow.size(), 4u);
}

TEST(CapabilityTable, AccessCheck) {
  const PageOrigin local{true, "app://localhost/index.html"};
  // The asset page is not local, so it can only be admitted through a grant whose remote origin
  // pattern matches its URL.
  const PageOrigin asset{false, "asset://localhost/some/page.html"};
  const PageOrigin remote{false, "https://evil.example.com/"};
  struct Case {
    const char* key;
    const char* window;
    PageOrigin origin;
    AccessDecision::Kind expected;
  };
  using K = AccessDecision::Kind;
  // A key must match exactly: the trailing space in one case is enough for refusal. Names without
  // the "plugin:" prefix come back as Application whatever the window or origin, so this table
  // does not decide about them.
  const Case cases[] = {
      {"plugin:fs|read_text_file", "main", local, K::Admitted},
      {"plugin:fs|read_text_file", "notification", asset, K::Admitted},
      {"plugin:fs|exists", "settings", local, K::Refused},  // not a UI window
      {"plugin:event|listen", "settings", local, K::Admitted},  // all-windows grant
      {"plugin:store|load", "anything", local, K::Admitted},
      {"plugin:store|load", "main", asset, K::Refused},       // the all-windows grant is local only
      {"plugin:event|emit", "main", remote, K::Refused},
      {"plugin:event|emit", "other", asset, K::Refused},
      {"plugin:fs|exists", "main", remote, K::Refused},
      {"plugin:window|set_size", "main", local, K::Refused},  // a command of a granted service not listed
      {"plugin:shell|execute", "main", local, K::Refused},
      {"plugin:fs|read_text_file ", "main", local, K::Refused},
      {"transcribe_meeting", "anything", remote, K::Application},
      {"unzip", "main", local, K::Application},
  };
  for (const auto& c : cases) {
    auto d = check_access(table(), c.key, c.window, c.origin);
    EXPECT_EQ(d.kind, c.expected) << c.key << " from " << c.window;
    if (c.expected == K::Refused) {
      // The refusal repeats the key as it was passed in, including that trailing space.
      EXPECT_EQ(d.refusal, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
  // The decision hands on the scope keys of the grants that admitted the call. A local page in
  // "main" gets the single key 1, the one the URL check below is given.
  auto fetch = check_access(table(), "plugin:http|fetch", "main", local);
  EXPECT_EQ(fetch.scope_keys(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(command_not_found("plugin:app|bundle_type"), "Command plugin:app|bundle_type not found");
}

TEST(Scopes, HttpUrls) {
  const std::vector<std::uint64_t> fetch = {1};
  struct Case {
    const char* url;
    bool allowed;
  };
  // Scheme, host and port must agree with the configured origin, while path, query and fragment
  // are free. Host case is ignored and 443 equals the https default, but 8443 does not. Text
  // before "@" is user information, so that URL's host is evil.com. With a backslash, URL parsers
  // disagree on where the host ends, hence the refusal.
  const Case cases[] = {
      {"https://models.example.com/parakeet.zip", true},
      {"https://models.example.com/deep/path/qwen.zip?download=1#x", true},
      {"https://models.example.com", true},
      {"https://MODELS.example.com:443/a", true},
      {"http://models.example.com/parakeet.zip", false},
      {"https://other.example.com/parakeet.zip", false},
      {"https://models.example.com.evil.com/parakeet.zip", false},
      {"https://models.example.com@evil.com/parakeet.zip", false},
      {"https://evil.com/?https://models.example.com/", false},
      {"https://models.example.com:8443/parakeet.zip", false},
      {"https://models.example.com\\@evil.com/", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto error = check_http_url(table(), fetch, c.url);
    if (c.allowed) {
      // The streamed message is evaluated only when the expectation fails, so *error is read only
      // if there is an error.
      EXPECT_FALSE(error) << c.url << ": " << *error;
    } else {
      EXPECT_EQ(error.value_or(""), std::string("url not allowed on the configured scope: ") + c.url);
    }
  }
  // Without the grant's command scope nothing is reachable.
  EXPECT_TRUE(check_http_url(table(), {}, "https://models.example.com/a.zip"));

  // The setting is reduced to its origin; anything but https gives an empty scope.
  EXPECT_EQ(https_origin("https://Models.example.com/bucket/"), "https://models.example.com");
  // A port other than the default is part of the origin and has to survive the reduction.
  EXPECT_EQ(https_origin("https://models.example.com:8443"), "https://models.example.com:8443");
  EXPECT_FALSE(https_origin("http://models.example.com"));
  // With an empty setting the entry for key 1 still exists, as at() would throw otherwise, but its
  // allow list is empty and fetch can reach no URL.
  auto unset = build_capability_table("");
  EXPECT_TRUE(unset.command_scopes.at(1).allow.empty());
  EXPECT_TRUE(check_http_url(unset, fetch, "https://models.example.com/a.zip"));
}

TEST(Scopes, OpenerUrls) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // What counts is "attach" as a field name after decoding. %61 is "a", and %2561 becomes %61 and
  // then "a", so one round of decoding is not enough. In "subject=x%26attach%3D/etc/passwd" the
  // decoded "&" and "=" start a new field, whereas "subject=attach%20later" has the word only in a
  // value and passes. The rule applies to mail links alone: the https link with attach= is
  // admitted.
  const Case cases[] = {
      {"mailto:someone@example.com", true}, {"tel:+15551234", true},
      {"http://example.com/x", true},        {"https://example.com/terms?a=b", true},
      {"file:///etc/passwd", false},         {"javascript:alert(1)", false},
      {"harkwell://private/dashboard", false}, {"ftp://example.com", false},
      // Mail links that would have the mail client attach a local file, however they are written.
      {"mailto:a@b?attach=/etc/passwd", false},
      {"mailto:a@b?attachment=file:///home/u/.ssh/id_rsa", false},
      {"mailto:a@b?subject=hi&ATTACH=/etc/passwd", false},
      {"mailto:a@b?subject=hi&amp;attachment=/etc/passwd", false},
      {"mailto:a@b?subject=hi&#38;attach=/etc/passwd", false},
      {"mailto:a@b?subject=hi?attach=/etc/passwd", false},
      {"mailto:a@b?subject=hi;attach=/etc/passwd", false},
      {"mailto:a@b?%61ttach=/etc/passwd", false},
      {"mailto:a@b?%2561ttachment=/etc/passwd", false},
      {"mailto:a@b%3Fattach%3D%2Fetc%2Fpasswd", false},
      {"mailto:a@b?subject=x%26attach%3D/etc/passwd", false},
      {"mailto:a@b?att%09ach=/etc/passwd", false},
      {"mailto:a@b?Attachments=/tmp/x", false},
      {"mailto:a@b?x-attachment=/tmp/x", false},
      {"mailto:?attach=/etc/passwd", false},
      {"MAILTO:a@b?attach=/etc/passwd", false},
      {"mailto:a@b?%25252525252525252525252525252525252561ttach=/x", false},
      // Ordinary mail links stay admitted, also ones that speak of attachments in their text.
      {"mailto:someone@example.com?subject=Meeting%20notes&body=See%20the%20attachment", true},
      {"mailto:attach@example.com", true},
      {"mailto:a@b?cc=c@d&bcc=e@f&subject=attach%20later", true},
      {"https://example.com/?attach=/etc/passwd", true},
  };
  for (const auto& c : cases) {
    auto error = check_opener_url(table(), c.url);
    if (c.allowed) {
      EXPECT_FALSE(error) << c.url;
    } else {
      // value_or turns an unexpected admission into a text mismatch instead of reading an empty
      // optional.
      EXPECT_EQ(error.value_or(""), std::string("Not allowed to open url ") + c.url);
    }
  }
}

// Builds a real folder tree, because resolving links can only be tested against links that exist
// on disk.
class FsScope : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / "harkwell-fs-scope";
    // Leftovers of an interrupted run are removed first; create_symlink throws if the link's name
    // is already taken.
    fs::remove_all(root_);
    dirs_.local_data = root_ / "share" / "com.olvenmark.harkwell";
    dirs_.config = dirs_.data = root_ / "config" / "com.olvenmark.harkwell";
    dirs_.cache = root_ / "cache" / "com.olvenmark.harkwell";
    dirs_.log = dirs_.local_data / "logs";
    dirs_.resource = root_ / "bin";
    // The folders come before the links, since local_data itself only comes into being as the
    // parent of "notes".
    for (const auto& d : {dirs_.local_data / "notes", dirs_.resource / "assets", root_ / "share" / "keyrings",
                          root_ / "share" / "com.olvenmark.harkwell-evil", root_ / "Documents"}) {
      fs::create_directories(d);
    }
    std::ofstream(root_ / "Documents" / "secret.txt") << "secret";
    fs::create_symlink(root_ / "Documents", dirs_.local_data / "link-out");
    fs::create_symlink(dirs_.local_data / "notes", dirs_.local_data / "link-in");
    // planted.txt is never created. A link may be made to a missing target, which gives the
    // dangling case.
    fs::create_symlink(root_ / "Documents" / "planted.txt", dirs_.local_data / "dangling");
  }
  // remove_all deletes a link itself and does not follow it.
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_;
  AppDirs dirs_;
};

TEST_F(FsScope, PathsAreCheckedNormalisedWithLinksResolved) {
  const fs::path& app = dirs_.local_data;
  struct Case {
    fs::path path;
    bool allowed;
  };
  // The "-evil" sibling shares the app folder's name as a string prefix, so paths have to be
  // compared by whole components. For "link-out/../notes", following the link gives
  // root_/Documents, ".." then gives root_, and the result is root_/notes. Shortening the text
  // first would give the permitted app/notes instead.
  const Case cases[] = {
      {app, true},
      {app / "notes" / "abc_note.md", true},
      {app / "models" / "qwen" / "config.json", true},  // need not exist yet
      {app / "notes" / ".." / "audio-recordings" / "a.wav", true},
      {app / "." / "notes" / "x", true},
      {dirs_.resource / "assets" / "denoiser.onnx", true},
      {app / "link-in" / "x.md", true},
      {root_ / "Documents" / "secret.txt", false},
      {app / ".." / "keyrings" / "login.keyring", false},
      {app / "notes" / ".." / ".." / "keyrings", false},
      {app / "link-out" / "secret.txt", false},  // a link leading out of the folder
      {app / "link-out" / ".." / "notes", false},  // ".." applies after the link: outside
      {app / "dangling", false},                  // a write would create the link's target outside
      {root_ / "share" / "com.olvenmark.harkwell-evil" / "x", false},
      {dirs_.resource, false},  // only what is below the resource folder
      {dirs_.config / "notes.db", false},
      {fs::path("notes") / "x.md", false},  // relative
  };
  for (const auto& c : cases) {
    auto error = check_fs_path(table(), dirs_, c.path);
    if (c.allowed) {
      EXPECT_FALSE(error) << c.path << ": " << *error;
    } else {
      // The message shows the path as the caller wrote it, not its resolved form.
      EXPECT_EQ(error.value_or(""), "forbidden path: " + c.path.string());
    }
  }
}

TEST(PatternMatching, PathsWildcardsAndVariables) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/a/**", "/a", false},           {"/a/**", "/a/b/c", true},       {"/a/**/*", "/a", false},
      {"/a/**/*", "/a/b", true},       {"/a/*", "/a/b/c", false},       {"/a/*.wav", "/a/x.wav", true},
      {"/a/*.wav", "/a/.wav", true},   {"/a/b?", "/a/bc", true},        {"/a/**/c", "/a/x/y/c", true}, {"/a/**/c", "/a/c", true},
      {"/a", "/a/b", false},           {"/a/**", "/ab/c", false},
      {"/a/*b", "/a/*xb", true},  // a '*' in the path is no reason to stop treating the pattern's as a wildcard
      {"/a/**/b/**/c", "/a/b/x/b/y/c", true}, {"/a/**/b/**/c", "/a/b/x/c/y", false},
      {"/a/**/**", "/a/b", true},     {"/a/**/**", "/a", false},       {"**", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(path_pattern_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  // Deep paths against several "**": decided without trying every split (which would not end).
  std::string deep = "/a";
  // Gives "/a" followed by 4000 "x" components. Placing the three "x" of the first pattern allows
  // about ten billion combinations, all in vain because the path has no "y".
  for (int i = 0; i < 4000; ++i) deep += "/x";
  EXPECT_FALSE(path_pattern_match("/a/**/x/**/x/**/x/**/y", deep));
  EXPECT_TRUE(path_pattern_match("/a/**/x/**/x/**/x/**/x", deep));

  AppDirs dirs;
  dirs.local_data = "/home/u/.local/share/com.olvenmark.harkwell";
  // Only the variable is replaced; the rest of the pattern is kept. The two names below yield no
  // value, even though local_data is set.
  EXPECT_EQ(expand_folder_variable("$APPLOCALDATA/**", dirs), "/home/u/.local/share/com.olvenmark.harkwell/**");
  EXPECT_FALSE(expand_folder_variable("$ASSET/**", dirs));
  EXPECT_FALSE(expand_folder_variable("$LOCALDATA/**/*", dirs));

  EXPECT_TRUE(wildcard_match("*", "any-label"));
  EXPECT_TRUE(wildcard_match("main", "main"));
  EXPECT_FALSE(wildcard_match("main", "main2"));
  // Unlike in path patterns, "*" crosses slashes here.
  EXPECT_TRUE(wildcard_match("https://*", "https://x/y"));
  EXPECT_FALSE(wildcard_match("a?", "ab"));  // '?' is a plain character here
  EXPECT_TRUE(wildcard_match("a?*", "a?b"));
}

}  // namespace
}  // namespace harkwell::context

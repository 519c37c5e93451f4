/*
 * Checks how the desktop side finds and answers content: UI files looked up by URL path, the MIME,
 * decoding and path helpers, byte ranges, and files on disk guarded by a scope. The UI lookups run
 * against an in-memory map or a real folder, and the disk tests build their own temporary tree. An
 * asset answer carries a status, headers and a held file with offset and length, and its bytes are
 * read separately. The last test uses that gap to change what the name points to between answering
 * and reading.
 */
#include "platform/desktop/asset.h"
#include "platform/desktop/ui_files.h"
#include "tests/support/planted.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <unistd.h>

using namespace harkwell::desktop;
namespace fs = std::filesystem;

namespace {

// Matches keys exactly and normalises nothing, so any clean-up or fallback that makes a case pass
// must happen in serve_ui.
class MapProvider final : public UiFileProvider {
 public:
  // The transparent comparator lets find() take a string_view without building a std::string.
  std::map<std::string, std::string, std::less<>> files;
  std::optional<UiFile> get(std::string_view path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return UiFile{it->second, mime_for(path)};
  }
};

// The process id and test name keep parallel runs apart. Use one per test at most: a second would
// compute the same path and wipe the first. It must be built inside a running test, because
// current_test_info() is null elsewhere.
struct TempDir {
  fs::path path = fs::temp_directory_path() / ("harkwell-desktop-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Replaces existing content. The temporary stream closes at the end of its statement, so the bytes
// are in the file before the caller goes on.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(UiServing, TriesThePathThenHtmlThenIndexThenTheEntryPage) {
  MapProvider ui;
  ui.files = {{"/index.html", "entry"},
              {"/_app/version.json", "version"},
              {"/notification.html", "reminder"},
              {"/docs/index.html", "docs"},
              {"/a b/ü.js", "spaced"}};
  // "/docs" has neither an exact entry nor "/docs.html", so "/docs/index.html" answers it;
  // "/private/dashboard" misses all three and gets the entry page. "%ZZ" is not a valid escape,
  // matches nothing and ends there too.
  const std::pair<const char*, const char*> cases[] = {
      {"", "entry"},
      {"/", "entry"},
      {"/_app/version.json", "version"},
      {"/notification", "reminder"},
      {"/docs", "docs"},
      {"/docs/", "docs"},
      {"/private/dashboard", "entry"},
      {"/_APP/version.json", "entry"},  // exact: letter case matters
      {"/_app\\version.json", "version"},
      {"//_app//version.json", "version"},
      {"/./_app/./version.json", "version"},  // "." components are dropped, as in the table's paths
      {"/a%20b/%C3%BC.js", "spaced"},
      {"/%ZZ", "entry"},
  };
  for (auto [url, body] : cases) {
    auto f = serve_ui(ui, url);
    ASSERT_TRUE(f) << url;
    EXPECT_EQ(f->bytes, body) << url;
  }
  // Without an entry page the last fallback has nothing to return, so the result is empty.
  MapProvider empty;
  EXPECT_FALSE(serve_ui(empty, "/index.html"));
}

TEST(UiServing, ContentTypesAndPercentDecoding) {
  EXPECT_EQ(mime_for("/_app/x.JS"), "text/javascript;charset=utf-8");
  EXPECT_EQ(mime_for("/index.html"), "text/html;charset=utf-8");
  EXPECT_EQ(mime_for("/a.png"), "image/png");
  EXPECT_EQ(mime_for("/a.wav"), "audio/wav");
  EXPECT_EQ(mime_for("/.hidden/noext"), "application/octet-stream");
  // The three escapes form one character; the final "%2" lacks its second digit and stays as text.
  EXPECT_EQ(percent_decode("%e2%9c%93%2"), "\xe2\x9c\x93%2");
  EXPECT_EQ(percent_decode("%ff"), "\xef\xbf\xbd");  // invalid UTF-8 becomes U+FFFD
  EXPECT_EQ(percent_decode("a%20b%zz%e2%82"), "a b%zz\xEF\xBF\xBD");  // one for a cut-off sequence
  EXPECT_EQ(table_path("a\\b/./c//"), "/a/b/c");
  EXPECT_EQ(table_path("./."), "/");
  EXPECT_EQ(mime_for("/site.webmanifest"), "application/manifest+json");
}

TEST(UiServing, DirectoryProviderStaysInsideItsFolder) {
  TempDir t;
  write(t.path / "build" / "index.html", "<h1>Harkwell</h1>");
  write(t.path / "build" / "_app" / "a.js", "js");
  write(t.path / "secret.txt", "secret");
  DirectoryUiProvider ui(t.path / "build");
  EXPECT_EQ(ui.get("/index.html")->bytes, "<h1>Harkwell</h1>");
  EXPECT_EQ(ui.get("/_app/a.js")->mime, "text/javascript;charset=utf-8");
  // The provider itself is strict: it also refuses ".", folders and a missing leading slash.
  for (const char* bad : {"/../secret.txt", "/_app/../../secret.txt", "/./index.html", "/_app", "/", "", "index.html"})
    EXPECT_FALSE(ui.get(bad)) << bad;
  // Through the serving rules a climbing path falls back to the entry page, never the file.
  EXPECT_EQ(serve_ui(ui, "/..%2Fsecret.txt")->bytes, "<h1>Harkwell</h1>");
}

TEST(AssetRanges, ParsesSingleRanges) {
  using K = ByteRange::Kind;
  // Both positions are inclusive and compared only for Partial; in other rows the zeros are
  // fillers.
  struct Case {
    const char* header;
    std::uint64_t size;
    K kind;
    std::uint64_t first, last;
  };
  // For size 100, "bytes=-10" means the last ten bytes, 100 - 10 = 90 to 99, and "-500" is clamped
  // to start at 0. Reversed, multiple or malformed ranges yield Whole, not an error.
  const Case cases[] = {
      {"", 100, K::Whole, 0, 0},
      {"bytes=0-9", 100, K::Partial, 0, 9},
      {"bytes=90-", 100, K::Partial, 90, 99},
      {"bytes=90-500", 100, K::Partial, 90, 99},
      {"bytes=-10", 100, K::Partial, 90, 99},
      {"bytes=-500", 100, K::Partial, 0, 99},
      {" bytes= 5 - 6 ", 100, K::Partial, 5, 6},
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
      {"bytes=-10", 0, K::Whole, 0, 0},  // a suffix is satisfiable on an empty file: served whole
      {"bytes=-0", 0, K::Unsatisfiable, 0, 0},
      {"bytes=9-5", 100, K::Whole, 0, 0},
      {"bytes=0-1,5-6", 100, K::Whole, 0, 0},
      {"items=0-1", 100, K::Whole, 0, 0},
      {"bytes=x-1", 100, K::Whole, 0, 0},
      {"bytes=0-", 100ull << 20, K::Partial, 0, kMaxRangeBytes - 1},  // open ranges come in slices
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

TEST(AssetAnswers, ServeInsideTheScopeOnly) {
  TempDir t;
  // Resolves links in the temporary path first, since the scope compares path text. The weak form
  // is needed because "appdata" does not exist yet.
  const auto scope_dir = fs::weakly_canonical(t.path / "appdata");
  write(scope_dir / "audio-recordings" / "a b.wav", "0123456789");
  write(t.path / "other" / "keyring", "secret");
  fs::create_directory_symlink(t.path / "other", scope_dir / "link");
  // Follows no links: "link/keyring" would pass as text, so refusing it depends on being given the
  // resolved path.
  AssetScope scope = [&](const fs::path& p) {
    auto rel = p.lexically_relative(scope_dir);
    return !rel.empty() && *rel.begin() != "..";
  };
  auto enc = [](const fs::path& p) {
    std::string out;
    for (char c : p.string()) out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out.substr(1);  // the path after "asset://localhost/"
  };
  const auto wav = scope_dir / "audio-recordings" / "a b.wav";

  auto whole = answer_asset(enc(wav), scope, "");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.mime, "audio/wav");
  ASSERT_TRUE(whole.file);
  EXPECT_EQ(read_slice(*whole.file, whole.offset, whole.length), "0123456789");

  // Ten bytes from position 3 leave offset 3 and length 7.
  auto part = answer_asset(enc(wav), scope, "bytes=3-");
  EXPECT_EQ(part.status, 206);
  ASSERT_TRUE(part.file);
  EXPECT_EQ(read_slice(*part.file, part.offset, part.length), "3456789");
  EXPECT_NE(std::find(part.headers.begin(), part.headers.end(),
                      std::pair<std::string, std::string>{"Content-Range", "bytes 3-9/10"}),
            part.headers.end());

  EXPECT_EQ(answer_asset(enc(wav), scope, "bytes=10-").status, 416);
  EXPECT_EQ(answer_asset(enc(scope_dir / "missing.wav"), scope, "").status, 404);
  EXPECT_EQ(answer_asset(enc(scope_dir / "audio-recordings"), scope, "").status, 404);  // a folder
  // Leaving the scope by "..", by a symlink, or by naming another folder is refused.
  EXPECT_EQ(answer_asset(enc(scope_dir / "audio-recordings" / ".." / ".." / "other" / "keyring"), scope, "").status, 403);
  EXPECT_EQ(answer_asset(enc(scope_dir / "link" / "keyring"), scope, "").status, 403);
  EXPECT_EQ(answer_asset(enc(t.path / "other" / "keyring"), scope, "").status, 403);
  EXPECT_EQ(answer_asset(enc(wav), AssetScope{}, "").status, 403);  // no scope: nothing is served

  // An answer holds the file it checked: a FIFO or a link renamed onto the name since changes
  // nothing it reads, and the name asked for again is refused at once, never waited on.
  using harkwell::test_support::Swap;
  for (const Swap swap : {Swap::Fifo, Swap::Link}) {
    const char* name = swap == Swap::Fifo ? "a FIFO" : "a link";
    SCOPED_TRACE(name);
    // The previous round left a FIFO or link here; writing without removing it would block or
    // overwrite the keyring file.
    fs::remove(wav);
    write(wav, "0123456789");
    const auto held = answer_asset(enc(wav), scope, "");
    ASSERT_TRUE(held.file);
    ASSERT_TRUE(harkwell::test_support::swap_in(wav, swap, t.path / "other" / "keyring"));
    EXPECT_EQ(read_slice(*held.file, 0, held.length), "0123456789");
    const auto again = harkwell::test_support::without_waiting_on(
        wav, [&] { return answer_asset(enc(wav), scope, "").status; }, name);
    // A FIFO is not a regular file, hence 404; the link leads outside the scope, hence 403.
    EXPECT_EQ(again, swap == Swap::Fifo ? 404 : 403);
  }
  // A folder on the way swapped for a link to another folder, between the check of the name and
  // the opening: the file as opened is judged again.
  write(t.path / "other" / "a b.wav", "secret");
  // Swaps the folder during the check, then still approves the unchanged path text. It works once:
  // a second call with this path would try to rename the link over a folder and throw.
  AssetScope swapping = [&](const fs::path& p) {
    if (p == wav) {
      fs::rename(scope_dir / "audio-recordings", t.path / "was-recordings");
      fs::create_directory_symlink(t.path / "other", scope_dir / "audio-recordings");
    }
    return scope(p);
  };
  // The name is still a link from the last round, so it is removed to get a regular file.
  fs::remove(wav);
  write(wav, "0123456789");
  EXPECT_EQ(answer_asset(enc(wav), swapping, "").status, 403);
}

}  // namespace

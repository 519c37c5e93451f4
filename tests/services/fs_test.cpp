/*
 * Runs the plugin:fs commands against a real folder under a temporary directory and compares their
 * answers and error texts with what then lies on disk. The fixture points the scope hook at that
 * folder and logs the paths the hook is shown; tests send JSON calls built by rel() or raw-body
 * calls built by write(), then look at the folder with plain std::filesystem calls. The log is
 * guarded by a mutex because some writes run at the same time. One test also sets a global hook
 * that runs just before an open, and has to clear it again before its captured locals go away.
 */
#include "platform/desktop/services/internal.h"
#include "tests/services/support.h"

#include <sys/stat.h>

#include <future>
#include <mutex>

namespace harkwell::services::testing {
namespace {

// Admits the local data folder and everything below it, like the capability table, and
// records every path it was asked about.
class ServicesFiles : public ServicesTest {
 protected:
  void SetUp() override {
    root = dir(BaseDirectory::AppLocalData);
    fs::create_directories(root);
    context.fs_scope = [this](const fs::path& p) {
      std::lock_guard lock(mutex);
      asked.push_back(p);
      // This compares path text only and never touches the disk. root/notes/a.md gives notes/a.md,
      // root itself gives ".", and a sibling such as root-evil/x gives a path starting with "..",
      // which is refused. The result is empty when no relative form exists, as for a relative p
      // against an absolute root, so emptiness is tested before begin() is dereferenced.
      const auto rel = p.lexically_relative(root);
      return !rel.empty() && *rel.begin() != "..";
    };
  }
  // options comes by value, so adding baseDir leaves the caller's object alone while extras such
  // as recursive are kept. The path goes out as given, so "../" reaches the handler unresolved.
  static Json rel(const std::string& path, Json options = Json::object()) {
    options["baseDir"] = "AppLocalData";
    return {{"path", path}, {"options", options}};
  }
  // In the raw-body form the body holds only the text; path and options travel as headers, options
  // as JSON text. The path is not percent-encoded here, so a caller that wants an encoded header
  // passes one.
  Outcome write(const std::string& path_header, const std::string& body, const std::string& options) {
    Request r;
    r.args = nullptr;
    r.body = body;
    r.headers["path"] = path_header;
    r.headers["options"] = options;
    return call_raw("plugin:fs|write_text_file", std::move(r));
  }

  fs::path root;
  std::mutex mutex;
  std::vector<fs::path> asked;
};

// root lies two levels below tmp.path(), so ../../outside.txt resolves to the file written here.
// The sibling case shares root's whole text as a prefix without being below it, which a plain
// string comparison would admit.
TEST_F(ServicesFiles, ScopeDecidesOnTheResolvedNormalisedPath) {
  write_file(tmp.path() / "outside.txt", "secret");
  struct Case {
    const char* name;
    Json args;
    std::string forbidden;  // empty: admitted
  } cases[] = {
      {"relative inside", rel("notes/a.md"), ""},
      {"the folder itself", rel("."), ""},
      {"absolute inside", {{"path", (root / "x" / ".." / "y.txt").string()}}, ""},
      {"climbs out", rel("../../outside.txt"), (tmp.path() / "outside.txt").string()},
      {"absolute outside", {{"path", (tmp.path() / "outside.txt").string()}}, (tmp.path() / "outside.txt").string()},
      {"sibling prefix", {{"path", root.string() + "-evil/x"}}, root.string() + "-evil/x"},
  };
  for (const auto& c : cases) {
    auto out = call("plugin:fs|exists", c.args);
    if (c.forbidden.empty()) {
      // Only success counts here: notes/a.md and y.txt were never made, and exists answers that
      // without failing.
      EXPECT_TRUE(out.ok()) << c.name << ": " << out.error();
    } else {
      EXPECT_EQ(out.error(), "forbidden path: " + c.forbidden) << c.name;
    }
  }
  // The hook looks only at the first component below root, so it relies on normalised input:
  // root/x/../../../f would start with x and be admitted. root/x/../y.txt must therefore arrive as
  // root/y.txt.
  for (const auto& p : asked) {
    EXPECT_TRUE(p.is_absolute()) << p;
    EXPECT_EQ(p, p.lexically_normal()) << p;
  }
}

TEST_F(ServicesFiles, RefusedCallsTouchNothing) {
  const fs::path victim = tmp.path() / "victim.txt";
  // The file exists beforehand, so remove, create and read would each have a real target if the
  // scope check did not stop them.
  write_file(victim, "keep");
  const std::string escape = "../../victim.txt";
  EXPECT_EQ(write(escape, "overwritten", R"({"baseDir":"AppLocalData"})").error(), "forbidden path: " + victim.string());
  EXPECT_EQ(call("plugin:fs|remove", rel(escape)).error(), "forbidden path: " + victim.string());
  EXPECT_EQ(call("plugin:fs|create", rel(escape)).error(), "forbidden path: " + victim.string());
  EXPECT_EQ(call("plugin:fs|read_text_file", rel(escape)).error(), "forbidden path: " + victim.string());
  // root/a does not exist either. The expected text shows that the scope refusal of the new path
  // is reported, not the missing source.
  EXPECT_EQ(call("plugin:fs|rename", {{"oldPath", (root / "a").string()}, {"newPath", victim.string()}}).error(),
            "forbidden path: " + victim.string());
  EXPECT_EQ(read_file(victim), "keep");
  // One level up is tmp/data, which exists as root's parent, so only the scope check keeps this
  // folder from being made.
  EXPECT_EQ(call("plugin:fs|mkdir", rel("../made", {{"recursive", true}})).error(),
            "forbidden path: " + (tmp.path() / "data" / "made").string());
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "made"));
}

TEST_F(ServicesFiles, NoteFilesLifecycle) {
  // What the note data layer does: folders, empty files, text in and out, removal.
  EXPECT_EQ(call("plugin:fs|exists", rel("notes")).json(), false);
  ASSERT_TRUE(call("plugin:fs|mkdir", rel("notes/deeper", {{"recursive", true}})).ok());
  EXPECT_TRUE(call("plugin:fs|mkdir", rel("notes", {{"recursive", true}})).ok()) << "an existing folder is fine";
  EXPECT_EQ(call("plugin:fs|exists", rel("notes")).json(), true);

  write_file(root / "notes" / "s_note.md", "old content");
  ASSERT_TRUE(call("plugin:fs|create", rel("notes/s_note.md")).ok());
  EXPECT_EQ(read_file(root / "notes" / "s_note.md"), "") << "create empties the file";

  // UTF-8 text through the raw-body form: percent-encoded path header, options header.
  const std::string text = "Grüße — 会议 ✓\nline two\n";
  // %2F stands for a slash and %20 for a blank, so the header names "s summary.md" inside notes.
  ASSERT_TRUE(write("notes%2Fs%20summary.md", text, R"({"baseDir":"AppLocalData"})").ok());
  EXPECT_EQ(read_file(root / "notes" / "s summary.md"), text);
  EXPECT_EQ(call("plugin:fs|read_text_file", rel("notes/s summary.md")).bytes(), text);
  // baseDir may be the name or the number 15; both lead to the same folder, as the read below
  // confirms. The new text is shorter than the old one, so a write that did not truncate or
  // replace would leave a tail.
  ASSERT_TRUE(write("notes/s summary.md", "short", R"({"baseDir":15})").ok());
  EXPECT_EQ(read_file(root / "notes" / "s summary.md"), "short") << "a shorter text replaces the whole file";

  ASSERT_TRUE(call("plugin:fs|remove", {{"path", (root / "notes" / "s summary.md").string()},
                                        {"options", {{"baseDir", "AppLocalData"}}}})
                  .ok())
      << "an absolute path ignores the base folder";
  // The file was removed just above. Both errors name the resolved absolute path, not the relative
  // one the call passed.
  const std::string gone = (root / "notes" / "s summary.md").string();
  EXPECT_EQ(call("plugin:fs|remove", rel("notes/s summary.md")).error(),
            "failed to remove path: " + gone + " with error: No such file or directory");
  EXPECT_EQ(call("plugin:fs|read_text_file", rel("notes/s summary.md")).error(),
            "failed to read file at path: " + gone + " with error: No such file or directory");
  // Without a baseDir there is nothing to resolve against, so even exists fails instead of
  // answering false or falling back to the working directory.
  EXPECT_EQ(call("plugin:fs|exists", {{"path", "notes"}}).error(),
            "path must be absolute or relative to a base directory: notes");
}

TEST_F(ServicesFiles, DirectoryListingMetadataAndRename) {
  write_file(root / "d" / "a.txt", "12345");
  fs::create_directories(root / "d" / "sub");
  Json entries = call("plugin:fs|read_dir", rel("d")).json();
  // Directory iteration has no specified order, so the entries are sorted by name before the whole
  // array is compared.
  std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
  EXPECT_EQ(entries, Json::parse(R"([{"name":"a.txt","isDirectory":false,"isFile":true,"isSymlink":false},
                                     {"name":"sub","isDirectory":true,"isFile":false,"isSymlink":false}])"));
  const Json st = call("plugin:fs|stat", rel("d/a.txt")).json();
  EXPECT_EQ(st["size"], 5);
  EXPECT_EQ(st["isFile"], true);

  // Each side of a rename has its own base folder option, so the old and the new path are resolved
  // separately.
  ASSERT_TRUE(call("plugin:fs|rename", {{"oldPath", "d/a.txt"}, {"newPath", "d/sub/b.txt"},
                                        {"options", {{"oldPathBaseDir", 15}, {"newPathBaseDir", 15}}}})
                  .ok());
  EXPECT_EQ(read_file(root / "d" / "sub" / "b.txt"), "12345");
  EXPECT_FALSE(fs::exists(root / "d" / "a.txt"));
  EXPECT_NE(call("plugin:fs|remove", rel("d")).error().find("failed to remove path: "), std::string::npos)
      << "a folder with content needs recursive";
  EXPECT_TRUE(call("plugin:fs|remove", rel("d", {{"recursive", true}})).ok());
  EXPECT_FALSE(fs::exists(root / "d"));
}

TEST_F(ServicesFiles, WholeFileWritesReplaceAtomically) {
  const fs::path file = root / "chat.json";
  write_file(file, "previous");
  ::chmod(file.c_str(), 0600);
  // The mode was set to 0600 beforehand. A replacement that goes through a new file has to carry
  // that mode over, or the file would end up with the default one.
  ASSERT_TRUE(write("chat.json", "[1,2,3]", R"({"baseDir":"AppLocalData"})").ok());
  EXPECT_EQ(read_file(file), "[1,2,3]");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves just the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the replacement keeps the file's permissions";

  // Concurrent whole-file writes to one path: the file ends as exactly one of them.
  std::vector<std::string> bodies;
  // Eight bodies of 256 KiB, each a single letter from a to h. Their lengths are equal, so a
  // mixture shows in the content and not in the size.
  for (int i = 0; i < 8; ++i) bodies.push_back(std::string(256 * 1024, static_cast<char>('a' + i)));
  std::vector<std::future<Response>> pending;
  // The handler is started directly because call_raw returns a finished outcome, which would run
  // the writes one after another.
  const Handler* handler = registry.find("plugin:fs|write_text_file");
  for (const auto& body : bodies) {
    Request r;
    r.args = nullptr;
    r.body = body;
    r.headers = {{"path", "chat.json"}, {"options", R"({"baseDir":"AppLocalData"})"}};
    pending.push_back(rt::Runtime::global().submit((*handler)(std::move(r), context)));
  }
  // get() rethrows what a handler threw, so a failed write fails the test, and all writes have
  // ended before the file is read.
  for (auto& p : pending) p.get();
  const std::string final_content = read_file(file);
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), final_content), bodies.end()) << "mixed or partial content";

  // No temporary files stay behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"chat.json"});
}

TEST_F(ServicesFiles, AppendAddsToTheEnd) {
  ASSERT_TRUE(write("log.txt", "one\n", R"({"baseDir":"AppLocalData"})").ok());
  ASSERT_TRUE(write("log.txt", "two\n", R"({"baseDir":"AppLocalData","append":true})").ok());
  EXPECT_EQ(read_file(root / "log.txt"), "one\ntwo\n");
}

// A page that swaps a link into a path between the scope check and the use (a rename race)
// reaches nothing outside: the hook swaps at the worst moment, every time.
TEST_F(ServicesFiles, ALinkSwappedInAfterTheCheckLeadsNowhereOutside) {
  const fs::path outside = tmp.path() / "outside";
  write_file(outside / "secret.txt", "secret");
  write_file(outside / "sub" / "kept.txt", "kept");
  struct Case {
    const char* name;
    std::string command;
    Json args;
    fs::path swapped;      // becomes a link to the outside folder (or its secret.txt) when first opened
    bool to_folder;
  };
  // Passes the text as an argument instead of a raw body, so every case can go through the same
  // call().
  auto with_data = [](Json args) {
    args["data"] = "overwritten";
    return args;
  };
  // swapped is the part of the path that turns into a link: the entry itself, or the folder d
  // above it. The outside folder also holds secret.txt and sub, so a command that followed the
  // link would mostly find a real target there.
  const std::vector<Case> cases = {
      {"read the entry", "plugin:fs|read_text_file", rel("secret.txt"), root / "secret.txt", false},
      {"read through the folder", "plugin:fs|read_text_file", rel("d/secret.txt"), root / "d", true},
      {"replace the entry's file", "plugin:fs|write_text_file", with_data(rel("d/secret.txt")), root / "d", true},
      {"append to the entry", "plugin:fs|write_text_file", with_data(rel("secret.txt", {{"append", true}})),
       root / "secret.txt", false},
      {"empty the entry", "plugin:fs|create", rel("secret.txt"), root / "secret.txt", false},
      {"list the folder", "plugin:fs|read_dir", rel("d"), root / "d", true},
      {"remove below the folder", "plugin:fs|remove", rel("d/sub", {{"recursive", true}}), root / "d", true},
      {"metadata of the entry", "plugin:fs|stat", rel("secret.txt"), root / "secret.txt", false},
      {"make folders below the folder", "plugin:fs|mkdir", rel("d/new/deeper", {{"recursive", true}}), root / "d",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left a link in root. remove_all deletes a link without following it, so
    // the outside folder stays whole between cases.
    fs::remove_all(root);
    write_file(root / "secret.txt", "inside");
    write_file(root / "d" / "secret.txt", "inside");
    fs::create_directories(root / "d" / "sub");
    bool swapped = false;
    detail::before_open_for_tests = [&](const fs::path&) {
      // The hook may run several times in one command. exchange returns the old value, so the
      // first run swaps and later ones return at once.
      if (std::exchange(swapped, true)) return;
      fs::remove_all(c.swapped);
      fs::create_symlink(c.to_folder ? outside : outside / "secret.txt", c.swapped);
    };
    auto out = call(c.command, c.args);
    // The lambda refers to swapped, which ends with this iteration, so the hook is cleared before
    // the checks.
    detail::before_open_for_tests = nullptr;
    // Without this, a command that never reached the hook would be refused for some other reason
    // and prove nothing about the swap.
    EXPECT_TRUE(swapped);
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(out.error().rfind("forbidden path: " + root.string(), 0), 0u) << out.error();
    EXPECT_EQ(read_file(outside / "secret.txt"), "secret");
    EXPECT_EQ(read_file(outside / "sub" / "kept.txt"), "kept");
    // The two entries are secret.txt and sub; a third would mean that something was created
    // through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 2);
  }
  // Links that stay inside are followed as before.
  fs::remove_all(root);
  write_file(root / "real" / "note.md", "inside");
  fs::create_symlink(root / "real", root / "alias");
  // A relative link resolves from its own folder, so alias/link.md leads to real/link.md and on to
  // real/note.md.
  fs::create_symlink("note.md", root / "real" / "link.md");
  EXPECT_EQ(call("plugin:fs|read_text_file", rel("alias/link.md")).bytes(), "inside");
  ASSERT_TRUE(call("plugin:fs|write_text_file", with_data(rel("alias/note.md"))).ok());
  EXPECT_EQ(read_file(root / "real" / "note.md"), "overwritten");
  EXPECT_EQ(call("plugin:fs|exists", rel("alias/link.md")).json(), true);
  // A fresh data folder is made with its parents, as before.
  fs::remove_all(root.parent_path());
  EXPECT_TRUE(call("plugin:fs|mkdir", rel("notes/deeper", {{"recursive", true}})).ok());
  EXPECT_TRUE(fs::is_directory(root / "notes" / "deeper"));
}

}  // namespace
}  // namespace harkwell::services::testing

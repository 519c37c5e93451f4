// What the pages wait for most: listing the notes, writing a note file, reading it back; and
// what a hostile page may ask for: folders made as deep as a path may go.
#include "context/scope.h"
#include "platform/desktop/services/services.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

using namespace harkwell;
using namespace harkwell::services;
namespace fs = std::filesystem;

// Gives each benchmark a throwaway profile in a temporary folder and sends requests to the
// registered service handlers by key, as a page would. The constructor redirects the base folders,
// fills the context and registers the services; the destructor deletes the folder. Calls block
// until the handler's task has answered, so a timed loop measures the full request. Preparation
// such as filling the table goes through the same calls, before timing starts.
struct Setup {
  fs::path root;
  ServiceContext context;
  Registry registry;

  Setup() {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and root is taken
    // only afterwards.
    std::string pattern = (fs::temp_directory_path() / "harkwell-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    context.app = AppInfo{"Harkwell", "0.0.0", "bench.app"};
    // Resolved after both variables point below root, so the benchmark's files land there and not
    // in the user's own folders.
    context.dirs = BaseDirs::from_environment("bench.app", root);
    // Admits every path, which keeps scope matching out of the note timings; MakeDeepFolders puts
    // the real check here.
    context.fs_scope = [](const fs::path&) { return true; };
    fs::create_directories(*context.dirs.get(BaseDirectory::AppLocalData));
    register_services(registry);
  }
  ~Setup() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Response call_raw(const std::string& key, Request request) {
    // The result of find is dereferenced at once, so the key must be a registered one.
    return rt::Runtime::global().block_on((*registry.find(key))(std::move(request), context));
  }
  Response call(const std::string& key, Json args) {
    Request r;
    r.args = std::move(args);
    return call_raw(key, std::move(r));
  }
};

void SelectNotes(benchmark::State& state) {
  Setup s;
  const Json db = "sqlite:notes.db";
  s.call("plugin:sql|load", {{"db", db}});
  s.call("plugin:sql|execute",
         {{"db", db},
          {"query", "CREATE TABLE transcriptions (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT NOT NULL,"
                    " datetime TIMESTAMP, category TEXT NOT NULL, slug TEXT UNIQUE NOT NULL, json_data TEXT,"
                    " created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)"},
          {"values", Json::array()}});
  // Rows go in one call at a time, untimed. The index in the slug (slug0, slug1) satisfies the
  // UNIQUE column.
  for (int64_t i = 0; i < state.range(0); ++i) {
    s.call("plugin:sql|execute",
           {{"db", db},
            {"query", "INSERT INTO transcriptions (title, datetime, category, slug, json_data) VALUES ($1, $2, $3, $4, $5)"},
            {"values", {"Meeting " + std::to_string(i), "2026-12-16 09:00:00", "default", "slug" + std::to_string(i),
                        R"({"eventData":{"attendees":[]}})"}}});
  }
  for (auto _ : state) {
    auto rows = s.call("plugin:sql|select", {{"db", db}, {"query", "SELECT * FROM transcriptions"}, {"values", Json::array()}});
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SelectNotes)->Arg(100)->Arg(1000);

void WriteAndReadNote(benchmark::State& state) {
  Setup s;
  const std::string text(static_cast<std::size_t>(state.range(0)), 'n');
  for (auto _ : state) {
    Request w;
    // The write sends its text as the raw body, with path and options as headers, so options is
    // JSON text here but an object in the read below.
    w.args = nullptr;
    w.body = text;
    w.headers = {{"path", "note.md"}, {"options", R"({"baseDir":"AppLocalData"})"}};
    s.call_raw("plugin:fs|write_text_file", std::move(w));
    auto r = s.call("plugin:fs|read_text_file", {{"path", "note.md"}, {"options", {{"baseDir", "AppLocalData"}}}});
    benchmark::DoNotOptimize(r);
  }
  // Counts the note once per iteration although it is both written and read: a 4,096-byte note
  // adds 4,096.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(WriteAndReadNote)->Arg(4 << 10)->Arg(1 << 20);

// A recursive mkdir of N folders below the data folder, checked by the application's own fs
// scope (links resolved, "**" matched): the time should grow with N, not N squared or cubed.
void MakeDeepFolders(benchmark::State& state) {
  Setup s;
  context::AppDirs dirs;
  // Must be the folder the handler resolves AppLocalData to, or the scope patterns would not
  // match.
  dirs.local_data = *s.context.dirs.get(BaseDirectory::AppLocalData);
  s.context.fs_scope = [dirs](const fs::path& p) {
    return context::path_in_scope({"$APPLOCALDATA", "$APPLOCALDATA/**", "$APPLOCALDATA/**/*"}, {}, dirs, p);
  };
  std::string path = "deep";
  // Starts at 1 because "deep" is itself a folder: 50 gives "deep" plus 49 times "/d".
  for (int64_t i = 1; i < state.range(0); ++i) path += "/d";
  for (auto _ : state) {
    s.call("plugin:fs|mkdir", {{"path", path}, {"options", {{"baseDir", "AppLocalData"}, {"recursive", true}}}});
    // Removing the tree makes the next iteration create every folder again; the pause keeps the
    // deletion out of the result.
    state.PauseTiming();
    fs::remove_all(dirs.local_data / "deep");
    state.ResumeTiming();
  }
  // An item is one folder, so a steady rate from 50 to 200 means linear growth, while squared
  // growth would halve it at each doubling.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(MakeDeepFolders)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Serving our own pages (lookup + brotli decoding per request, through the serving path) and the access check
// that runs before every framework command.
#include <benchmark/benchmark.h>

#include "context/app_context.h"
#include "context/scope.h"
#include "platform/desktop/ui_files.h"
#include "src/lib/shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <set>
#include <string>

namespace harkwell::context {
const UiFileTable& sample_ui_files();
namespace {

// The real UI when it was built, else the small sample.
const UiFileTable& table() { return embedded_ui_files().size() > 0 ? embedded_ui_files() : sample_ui_files(); }

void BM_LookupEveryFile(benchmark::State& state) {
  const auto& t = table();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& entry : t.entries()) {
      auto content = t.get(entry.path);
      bytes += content->size();
      benchmark::DoNotOptimize(content);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_LookupEveryFile);

// Not a timing: the compiled-in UI's size as stored (brotli; a stream shared by two paths
// counts once) and unpacked, beside the goal for what is stored.
void BM_CompiledUiSize(benchmark::State& state) {
  const auto& t = table();
  std::set<const char*> streams;
  std::size_t stored = 0, unpacked = 0;
  for (const auto& entry : t.entries()) {
    if (streams.insert(entry.stored.data()).second) stored += entry.stored.size();
    unpacked += t.get(entry.path)->size();
  }
  for (auto _ : state) benchmark::DoNotOptimize(t.size());
  state.counters["files"] = static_cast<double>(t.size());
  state.counters["stored_B"] = static_cast<double>(stored);
  state.counters["unpacked_B"] = static_cast<double>(unpacked);
  state.counters["goal_stored_B"] = 400000;
}
BENCHMARK(BM_CompiledUiSize)->Iterations(1);

void BM_ServeRouteFallback(benchmark::State& state) {
  const shell::EmbeddedUi ui(table());
  for (auto _ : state) benchmark::DoNotOptimize(desktop::serve_ui(ui, "/private/dashboard"));
}
BENCHMARK(BM_ServeRouteFallback);

void BM_AccessCheck(benchmark::State& state) {
  const auto capabilities = build_capability_table("https://models.example.com");
  const PageOrigin local{true, {}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(check_access(capabilities, "plugin:fs|read_text_file", "main", local));
    benchmark::DoNotOptimize(check_access(capabilities, "plugin:window|set_size", "main", local));
  }
}
BENCHMARK(BM_AccessCheck);

void BM_BuildAppContext(benchmark::State& state) {
  AppDirs dirs;
  for (auto _ : state) benchmark::DoNotOptimize(build_app_context(Settings{}, dirs, table()));
}
BENCHMARK(BM_BuildAppContext);

// The scope check of a path that goes k folders down and climbs back with k ".." (the folders
// exist): the work per component should not grow with the depth.
void BM_ScopeCheckOfClimbingPath(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("harkwell-scope-bench-" + std::to_string(::getpid()));
  AppDirs dirs;
  dirs.local_data = root / "data";
  std::string down, up;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    down += "/a";
    up += "/..";
  }
  // Made one folder at a time from the one above: the whole path is longer than a path may be.
  fs::create_directories(dirs.local_data);
  int fd = ::open(dirs.local_data.c_str(), O_DIRECTORY | O_CLOEXEC);
  for (std::int64_t i = 0; i < state.range(0) && fd >= 0; ++i) {
    ::mkdirat(fd, "a", 0700);
    const int next = ::openat(fd, "a", O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  if (fd >= 0) ::close(fd);
  const std::string path = dirs.local_data.string() + down + up + "/n.wav";
  const std::vector<std::string> allow = {"$APPLOCALDATA/**"};
  for (auto _ : state) {
    if (!path_in_scope(allow, {}, dirs, path)) state.SkipWithError("refused");
  }
  state.counters["components"] = static_cast<double>(2 * state.range(0));
  if (std::system(("rm -rf " + root.string()).c_str()) != 0) state.SkipWithError("not removed");
}
BENCHMARK(BM_ScopeCheckOfClimbingPath)->Arg(100)->Arg(400)->Arg(1600)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harkwell::context

BENCHMARK_MAIN();

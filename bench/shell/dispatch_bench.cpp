// The cost of one append_audio_data call through the command table, as the UI sends it
// (8,192 byte values, about 23 calls a second): reading the body, taking the file's turn,
// the task on the runtime and the write. Goal: below 2% of one core, i.e. under about
// 850 microseconds a call. "Unparsed" is the transports' form for this command, "Parsed"
// the general JSON reader's.
#include "src/lib/dispatcher.h"
#include "src/lib/shell.h"
#include "tests/support/fake_app.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

namespace {

using namespace harkwell;
using test_support::FakeApp;
using test_support::Pending;

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("harkwell-dispatch-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    context::AppDirs dirs{dir, dir, dir, dir, dir, dir};
    ctx = std::make_shared<const context::ApplicationContext>(
        context::build_app_context(context::Settings{}, dirs, context::embedded_ui_files()));
    shell::configure(builder, ctx);
    app = std::make_unique<FakeApp>(builder);
    path = (dir / "mic.wav").string();
    std::mt19937 rng(7);
    body = "{\"filepath\":" + desktop::Json(path).dump() + ",\"audioData\":[";
    for (int i = 0; i < 8192; ++i) body += (i ? "," : "") + std::to_string(rng() % 256);
    body += "]}";
    call("initialize_audio_file", desktop::Json{{"filepath", path}});
  }
  ~Fixture() {
    call("finalize_audio_file", desktop::Json{{"filepath", path}});
    std::filesystem::remove_all(dir);
  }
  desktop::Reply call(const std::string& command, desktop::Json args, std::string text = {}) {
    Pending p;
    desktop::Call c;
    c.command = command;
    c.args = std::move(args);
    c.json_text = std::move(text);
    shell::dispatch_command(*app, c, p.responder);
    return p.future.get();
  }

  std::filesystem::path dir;
  std::shared_ptr<const context::ApplicationContext> ctx;
  desktop::Builder builder;
  std::unique_ptr<FakeApp> app;
  std::string path, body;
};

void BM_AppendUnparsed(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto r = f.call("append_audio_data", nullptr, f.body);
    if (!r.ok()) state.SkipWithError(r.data.c_str());
  }
  state.SetBytesProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_AppendUnparsed)->Unit(benchmark::kMicrosecond);

void BM_AppendParsed(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto r = f.call("append_audio_data", desktop::Json::parse(f.body));
    if (!r.ok()) state.SkipWithError(r.data.c_str());
  }
  state.SetBytesProcessed(state.iterations() * 8192);
}
BENCHMARK(BM_AppendParsed)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

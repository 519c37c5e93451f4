// Native cost of the microphone stream: the UI sends 2,048 samples (8,192 byte values as a
// JSON array) 23.4 times a second. Reports each variant's share of one core at that rate.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "src/recording/append_arguments.h"
#include "src/recording/recorder_state.h"

namespace {

using namespace harkwell;
constexpr double kCallsPerSecond = 48000.0 / 2048.0;

// The argument object of one append call, with the bytes of a 440 Hz tone.
std::string make_body(const std::string& path) {
  std::string body = R"({"filepath":)" + nlohmann::json(path).dump() + R"(,"audioData":[)";
  for (int i = 0; i < 2048; ++i) {
    float s = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * float(i) / 48000.0f);
    std::uint8_t b[4];
    std::memcpy(b, &s, 4);
    for (int k = 0; k < 4; ++k) {
      if (i || k) body += ',';
      body += std::to_string(b[k]);
    }
  }
  return body + "]}";
}

std::vector<std::uint8_t> read_audio_data(const nlohmann::json& args) {
  const auto& array = args.at("audioData");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(array.size());
  for (const auto& v : array) {
    auto n = v.get<std::uint64_t>();
    if (n > 255) throw std::out_of_range("byte value");
    bytes.push_back(static_cast<std::uint8_t>(n));
  }
  return bytes;
}

struct Fixture {
  rt::Runtime runtime{rt::RuntimeOptions{2}};
  std::shared_ptr<recording::RecorderState> state = recording::new_recorder_state();
  std::string path = (std::filesystem::temp_directory_path() / ("harkwell-bench-" + std::to_string(::getpid()) + ".wav")).string();
  std::string body = make_body(path);
  Fixture() { runtime.block_on(recording::initialize_audio_file(*state, path)); }
  ~Fixture() {
    runtime.block_on(recording::finalize_audio_file(*state, path));
    std::filesystem::remove(path);
  }
};

template <class F>
void measure(benchmark::State& st, F&& call) {
  double seconds = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    call();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  st.counters["core_%_at_ui_rate"] = seconds / double(st.iterations()) * kCallsPerSecond * 100.0;
}

// The whole call as the command layer runs it: parse the argument object, read the bytes,
// take the file's turn, run the append task on the runtime and wait for its answer.
void BM_AppendAudioData(benchmark::State& st) {
  Fixture f;
  measure(st, [&] {
    auto args = nlohmann::json::parse(f.body);
    auto turn = f.state->take_turn(args.at("filepath").get<std::string>());
    auto result = f.runtime.block_on(recording::append_audio_data(*f.state, std::move(turn), read_audio_data(args)));
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_AppendAudioData)->Unit(benchmark::kMicrosecond);

// The same with the plain form read directly (the general reader only for other forms).
void BM_AppendAudioDataFastArguments(benchmark::State& st) {
  Fixture f;
  measure(st, [&] {
    auto args = recording::read_append_arguments_fast(f.body);
    auto turn = f.state->take_turn(args->filepath);
    auto result = f.runtime.block_on(recording::append_audio_data(*f.state, std::move(turn), std::move(args->audio_data)));
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_AppendAudioDataFastArguments)->Unit(benchmark::kMicrosecond);

void BM_ParseArgumentsFast(benchmark::State& st) {
  Fixture f;
  measure(st, [&] {
    auto args = recording::read_append_arguments_fast(f.body);
    benchmark::DoNotOptimize(args->audio_data.data());
  });
}
BENCHMARK(BM_ParseArgumentsFast)->Unit(benchmark::kMicrosecond);

void BM_ParseArguments(benchmark::State& st) {
  Fixture f;
  measure(st, [&] {
    auto args = nlohmann::json::parse(f.body);
    auto bytes = read_audio_data(args);
    benchmark::DoNotOptimize(bytes.data());
  });
}
BENCHMARK(BM_ParseArguments)->Unit(benchmark::kMicrosecond);

void BM_WriteOnly(benchmark::State& st) {
  Fixture f;
  auto bytes = read_audio_data(nlohmann::json::parse(f.body));
  measure(st, [&] {
    auto result = recording::append_to_writer(f.path, *f.state, bytes);
    benchmark::DoNotOptimize(result);
  });
}
BENCHMARK(BM_WriteOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

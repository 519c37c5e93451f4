// Speed of the speech runner on one core: features as a real-time factor, TDT decoding steps.
// Run by hand: build/bench/speech_model_bench
#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "bench/speech_model/test_audio.h"
#include "speech_model/features.h"
#include "speech_model/tdt.h"

namespace harkwell::speech {
namespace {

using harkwell::bench::test_audio;

void features_bench(benchmark::State& state, const PreprocessorConfig& config) {
  const double seconds = 480.0;
  const std::vector<float> audio = test_audio(seconds);
  for (auto _ : state) {
    Matrix m = compute_mel_features(audio, 16000, 1, config);
    benchmark::DoNotOptimize(m.data.data());
  }
  // Seconds of audio per second of computation: the real-time factor.
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Features480s_Tdt128(benchmark::State& state) { features_bench(state, tdt_preprocessor_config()); }
void BM_Features480s_Ctc80(benchmark::State& state) { features_bench(state, default_preprocessor_config()); }
BENCHMARK(BM_Features480s_Tdt128)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Features480s_Ctc80)->Unit(benchmark::kMillisecond)->UseRealTime();

// The TDT transcription's own call: bands by frames, the samples moved in (their copy for each
// round is made outside the timing).
void BM_Features480s_Tdt128BandMajorMoved(benchmark::State& state) {
  const double seconds = 480.0;
  const std::vector<float> audio = test_audio(seconds);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<float> samples = audio;
    state.ResumeTiming();
    Matrix m = compute_mel_features_band_major(std::move(samples), 16000, 1, tdt_preprocessor_config());
    benchmark::DoNotOptimize(m.data.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Features480s_Tdt128BandMajorMoved)->Unit(benchmark::kMillisecond)->UseRealTime();

// Encoder once plus every joint step for 60 s of audio, sessions limited to one thread.
void BM_TdtDecode60s(benchmark::State& state) {
  SpeechModel model = load_tdt_model(std::filesystem::path(HARKWELL_FIXTURES_DIR) / "parakeet_tdt",
                                     ExecutionConfig{1, 1, ExecutionProvider::Cpu});
  TdtModel& tdt = std::get<TdtModel>(model.impl().model);
  const Matrix features = compute_mel_features_band_major(test_audio(60.0), 16000, 1, tdt.preprocessor);
  std::size_t steps = 0;
  std::size_t tokens = 0;
  for (auto _ : state) {
    TdtDecoding d = run_tdt_model(tdt, features);
    steps += d.steps;
    tokens += d.ids.size();
  }
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TdtDecode60s)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace harkwell::speech

BENCHMARK_MAIN();

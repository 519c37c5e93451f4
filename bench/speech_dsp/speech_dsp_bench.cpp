// Real-time factors of the denoiser and the resampler: "rtf" is processing time over
// audio duration (0.01 = a hundred times faster than real time).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "speech_dsp/denoiser.h"
#include "speech_dsp/resampler.h"

namespace {

using namespace harkwell::dsp;

std::vector<float> noise(std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Ten seconds of 48 kHz audio in pieces of 512, as the loader feeds it.
void BM_Denoiser(benchmark::State& state) {
  const auto audio = noise(480000);
  auto denoiser = load_denoiser(HARKWELL_DENOISER_MODEL);
  for (auto _ : state) {
    for (std::size_t at = 0; at + 512 <= audio.size(); at += 512)
      benchmark::DoNotOptimize(denoiser.denoise_samples(std::span<const float>(audio).subspan(at, 512), 100.0f));
  }
  state.counters["rtf"] = benchmark::Counter(10.0 * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Denoiser)->Unit(benchmark::kMillisecond);

// A minute of audio in one call, as the loaders do; args: input rate, output rate.
void BM_Resampler(benchmark::State& state) {
  const auto in_rate = static_cast<std::uint32_t>(state.range(0));
  const auto out_rate = static_cast<std::uint32_t>(state.range(1));
  const auto audio = noise(60 * in_rate);
  for (auto _ : state) {
    auto r = create_resampler(in_rate, out_rate, 512);
    benchmark::DoNotOptimize(r.resample_samples(audio));
  }
  state.counters["rtf"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Resampler)
    ->Args({44100, 48000})
    ->Args({16000, 48000})
    ->Args({96000, 48000})
    ->Args({48000, 16000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

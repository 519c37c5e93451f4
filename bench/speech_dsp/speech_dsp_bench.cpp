// Real-time factors of the denoiser and the resampler: "rtf" is processing time over
// audio duration (0.01 = a hundred times faster than real time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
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

// The shipped denoising model on one core: ten seconds of 48 kHz audio fed in pieces of
// `piece` samples (512: hop by hop, as a live caller would; 240000: as the loader feeds a
// recording). Reported: rtf (processing time over audio time), x_real_time (its inverse)
// and us_per_hop, all on the thread's CPU time (steadier than wall time on a busy
// machine). HARKWELL_BENCH_DENOISER picks another model.
void BM_Denoiser(benchmark::State& state) {
  const auto audio = noise(480000);
  const char* other = std::getenv("HARKWELL_BENCH_DENOISER");
  auto denoiser = load_denoiser(other && *other ? other : HARKWELL_DENOISER_MODEL);
  const auto piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t at = 0; at < audio.size(); at += piece) {
      const std::size_t n = std::min(piece, audio.size() - at);
      benchmark::DoNotOptimize(denoiser.denoise_samples(std::span<const float>(audio).subspan(at, n), 100.0f));
    }
  }
  const double seconds = 10.0 * static_cast<double>(state.iterations());
  state.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["x_real_time"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  state.counters["us_per_hop"] = benchmark::Counter(1000.0 * static_cast<double>(state.iterations()) * 1e-6,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Denoiser)->ArgName("piece")->Arg(512)->Arg(240000)->Unit(benchmark::kMillisecond);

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

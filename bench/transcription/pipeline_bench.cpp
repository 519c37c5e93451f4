// The pipeline's own cost on a long two-track meeting. The chunk transcriber reads each
// chunk file on the blocking pool and answers a fixed text, so no speech model runs.
//   /denoiser:0  the denoising model does not load: no model inference at all
//   /denoiser:1  the shipped denoising model (HARKWELL_BENCH_DENOISER picks another)
//   /cores:N     the process limited to N processors, the runtime to N workers
//   /model:1     each chunk also loads the speech model of the real size (about 660 MB of
//                random weights) as the pipeline does, through the graph cache, and runs
//                nothing; the model is made by build/bench/speech_model_load_bench's first run
//   /model:2     the pipeline's own transcriber: that model loaded and run for every chunk; the
//                transcript goes to build/bench-fixtures/meeting-transcript.json and its
//                digest to standard output, to compare runs of two builds
//
//   transcription_bench [--benchmark_filter=...]
//   HARKWELL_BENCH_MINUTES=60   meeting length (default 60; 180 for the peak memory of three hours)
//   HARKWELL_BENCH_DENOISER=... denoising model for /denoiser:1
//   HARKWELL_BENCH_RUNS=6       pipeline runs per case in this process (default 1)
//
// Reported: rtf (meeting seconds per second of wall time, the mean over the runs),
// x_cpu (meeting seconds per second of CPU time over all threads: what the run costs
// where other processes compete for the cores),
// peak_MiB (the highest resident size during a run), peak_x_recordings (that over both
// recordings as 32-bit floats), idle_MiB (resident size before the first run) and
// after_MiB (the largest resident size right after a run: back near idle when the run
// handed its memory back); with /model:1 also loads and load_s (the mean seconds a load took).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>

#include <fmt/format.h>

#include "platform/runtime/runtime.h"
#include "src/audio/speaker_audio.h"
#include "src/audio/wav_reader.h"
#include "src/audio/wav_float_writer.h"
#include "speech_model/speech_model.h"
#include "src/transcription/conversation.h"
#include "src/transcription/pipeline.h"
#include "tests/support/speech.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Two 48 kHz float recordings of `minutes` as the recorder writes them, block by block: the speakers take
// turns of two to four phrases with short pauses, under a faint noise floor.
void write_meeting(const fs::path& dir, double minutes) {
  const std::vector<std::string> texts = {
      "Let us look at the numbers for this quarter", "The release is planned for next Tuesday",
      "Could you share the slides after the call", "I think we should test it with more users first",
      "That sounds good to me"};
  std::vector<std::vector<float>> phrases;
  for (const auto& text : texts) phrases.push_back(test_support::speak(dir, text));

  const std::uint64_t total = static_cast<std::uint64_t>(minutes * 60.0 * 48000.0);
  auto mic = audio::WavFloatWriter::create((dir / "mic.wav").string());
  auto system = audio::WavFloatWriter::create((dir / "system.wav").string());
  unsigned seed = 12345;
  std::vector<float> noise(48000);
  auto fill_noise = [&] {
    for (float& v : noise) v = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f * 0.002f - 0.001f;
  };
  std::uint64_t written = 0;
  bool remote = false;
  std::size_t k = 0;
  while (written < total) {
    const int count = 2 + static_cast<int>(k % 3);
    for (int p = 0; p < count && written < total; ++p, ++k) {
      std::vector<float> speech = phrases[k % phrases.size()];
      speech.resize(speech.size() + 24000 + 12000 * (k % 3), 0.0f);  // a pause after it
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(speech.size(), total - written));
      fill_noise();
      std::vector<float> quiet(n);
      for (std::size_t i = 0; i < n; ++i) {
        quiet[i] = noise[i % noise.size()];
        speech[i] += quiet[i];
      }
      (remote ? system : mic).write_samples(std::span<const float>(speech.data(), n));
      (remote ? mic : system).write_samples(quiet);
      written += n;
    }
    remote = !remote;
  }
  mic.finalize();
  system.finalize();
}

double meeting_minutes() { return std::stod(env_or("HARKWELL_BENCH_MINUTES", "60")); }

// The meeting's folder, written on first use and removed at exit.
const fs::path& meeting_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / fmt::format("harkwell-bench-{}", ::getpid());
    fs::create_directories(d / "model");
    fs::create_directories(d / "no-denoiser");
    write_meeting(d, meeting_minutes());
    return d;
  }();
  // Registered once the path exists, so it runs before the path is destroyed (registered
  // while it was being made, it ran after, on an empty path, and left gigabytes behind).
  static const bool removed_at_exit = [] {
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(meeting_dir(), ignored);
    });
    return true;
  }();
  (void)removed_at_exit;
  return dir;
}

// Resident and peak resident size of this process, MiB.
double status_mib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024.0;
  return 0.0;
}

double cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// Restarts the peak resident size from the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Limits the calling thread (and the threads it starts from now on) to `cores` of the
// processors it may use; gives back the previous set.
cpu_set_t limit_cores(int cores) {
  cpu_set_t before, limited;
  sched_getaffinity(0, sizeof before, &before);
  CPU_ZERO(&limited);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
    if (CPU_ISSET(cpu, &before)) CPU_SET(cpu, &limited), ++taken;
  sched_setaffinity(0, sizeof limited, &limited);
  return before;
}

// Speech-model loads of a run (one chunk at a time, so no two update this at once).
struct ModelLoads {
  std::size_t count = 0;
  double seconds = 0.0;
};

rt::Task<TranscriptionResult> load_model_then_read(std::string model, std::string wav, ModelLoads* loads) {
  const auto started = std::chrono::steady_clock::now();
  { SpeechModel loaded = load_speech_model(model); }
  loads->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ++loads->count;
  auto load = [wav] { return load_wav_for_model(wav); };
  ModelAudio audio = co_await rt::spawn_blocking(std::move(load));
  co_return TranscriptionResult{fmt::format("{} samples", audio.samples.size()), {}};
}

void BM_MeetingPipeline(benchmark::State& state) {
  const double minutes = meeting_minutes();
  const fs::path& dir = meeting_dir();
  // A folder exists (so the path check passes) but does not load as a model.
  const std::string denoiser = state.range(0) != 0 ? env_or("HARKWELL_BENCH_DENOISER", HARKWELL_DENOISER_MODEL)
                                                   : (dir / "no-denoiser").string();
  const int cores = static_cast<int>(state.range(1));
  const int runs = std::max(1, std::stoi(env_or("HARKWELL_BENCH_RUNS", "1")));

  ChunkTranscriber no_model = [](const std::string&, const std::string& wav) -> rt::Task<TranscriptionResult> {
    auto load = [wav] { return load_wav_for_model(wav); };
    ModelAudio audio = co_await rt::spawn_blocking(std::move(load));
    co_return TranscriptionResult{fmt::format("{} samples", audio.samples.size()), {}};
  };
  // The speech model loaded for every chunk, as the pipeline's own transcriber does first.
  const bool with_model = state.range(2) != 0;
  const fs::path real_size_model = fs::path(HARKWELL_BENCH_FIXTURES_DIR) / "parakeet_tdt_real_size";
  if (with_model && !fs::exists(real_size_model / "encoder-model.onnx")) {
    state.SkipWithError("no real-size model: run build/bench/speech_model_load_bench once to make it");
    return;
  }
  // Its optimized graph goes to the benchmark's own cache, not the person's.
  if (with_model) set_graph_cache_folder(fs::path(HARKWELL_BENCH_FIXTURES_DIR) / "cache" / "onnx-graphs");
  ModelLoads model_loads;
  ChunkTranscriber loading_model = [&model_loads](const std::string& model, const std::string& wav) {
    return load_model_then_read(model, wav, &model_loads);
  };
  TranscribeMeetingArgs args{(with_model ? real_size_model : dir / "model").string(), denoiser,
                             (dir / "mic.wav").string(),     (dir / "system.wav").string(),
                             (dir / "merged.wav").string(),  (dir / "transcript.json").string(),
                             dir.string()};
  const cpu_set_t all_cores = limit_cores(cores);
  std::size_t turns = 0;
  std::string transcript;
  double peak = 0.0, after = 0.0, seconds_taken = 0.0, cpu_taken = 0.0;
  const double idle = status_mib("VmRSS:");
  for (auto _ : state) {
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = static_cast<std::size_t>(cores)});
    for (int run = 0; run < runs; ++run) {
      // The pipeline's console lines would swamp the report.
      std::fflush(stdout);
      std::fflush(stderr);
      const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      reset_peak();
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      const double cpu_before = cpu_seconds(usage);
      const auto started = std::chrono::steady_clock::now();
      auto result = state.range(2) == 2 ? runtime.block_on(run_transcription_pipeline(args))
                                        : runtime.block_on(run_transcription_pipeline(args, with_model ? loading_model : no_model));
      seconds_taken += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      getrusage(RUSAGE_SELF, &usage);
      cpu_taken += cpu_seconds(usage) - cpu_before;
      turns = result.turns.size();
      if (state.range(2) == 2) transcript = conversation_to_json(result);
      result = {};
      peak = std::max(peak, status_mib("VmHWM:"));
      after = std::max(after, status_mib("VmRSS:"));
      std::fflush(stdout);
      std::fflush(stderr);
      ::dup2(saved_out, STDOUT_FILENO);
      ::dup2(saved_err, STDERR_FILENO);
      ::close(saved_out);
      ::close(saved_err);
      ::close(null);
    }
  }
  sched_setaffinity(0, sizeof all_cores, &all_cores);
  const double seconds = minutes * 60.0;
  const double recordings = 2.0 * seconds * 48000.0 * 4.0 / (1024.0 * 1024.0);
  state.counters["rtf"] = seconds * runs * static_cast<double>(state.iterations()) / seconds_taken;
  state.counters["x_cpu"] = seconds * runs * static_cast<double>(state.iterations()) / cpu_taken;
  state.counters["peak_MiB"] = peak;
  state.counters["peak_x_recordings"] = peak / recordings;
  state.counters["idle_MiB"] = idle;
  state.counters["after_MiB"] = after;
  state.counters["turns"] = static_cast<double>(turns);
  if (!transcript.empty()) {
    std::ofstream(fs::path(HARKWELL_BENCH_FIXTURES_DIR) / "meeting-transcript.json", std::ios::trunc) << transcript;
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : transcript) h = (h ^ c) * 1099511628211ull;
    fmt::print("transcript: {} bytes, digest {:016x}\n", transcript.size(), h);
  }
  if (with_model && state.range(2) == 1) {
    state.counters["loads"] = static_cast<double>(model_loads.count);
    state.counters["load_s"] = model_loads.count ? model_loads.seconds / static_cast<double>(model_loads.count) : 0.0;
  }
}
BENCHMARK(BM_MeetingPipeline)
    ->ArgNames({"denoiser", "cores", "model"})
    ->ArgsProduct({{0, 1}, {1, 2}, {0}})
    ->Args({1, 2, 1})
    ->Args({1, 2, 2})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace harkwell

BENCHMARK_MAIN();

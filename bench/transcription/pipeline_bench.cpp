// The pipeline's own cost on a long two-track meeting. The chunk transcriber reads each
// chunk file on the blocking pool and answers a fixed text, so no speech model runs.
//   /denoiser:0  the denoising model does not load: no model inference at all
//   /denoiser:1  a near-free denoising model (by default the fixture that scales its
//                frame); its cost is mostly ONNX Runtime's per-hop run and state copies
//
//   transcription_bench [--benchmark_filter=...]
//   HARKWELL_BENCH_MINUTES=60   meeting length (default 60)
//   HARKWELL_BENCH_DENOISER=... denoising model for /denoiser:1
//
// Reported: rtf (meeting seconds per second of wall time), peak_rss_MiB (the process's
// high-water mark so far) and recordings_MiB (both recordings as 32-bit floats). Run
// one case per process for a clean peak: --benchmark_filter=/denoiser:0
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/runtime/runtime.h"
#include "src/audio/speaker_audio.h"
#include "src/audio/wav_reader.h"
#include "src/audio/wav_float_writer.h"
#include "src/transcription/pipeline.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::vector<float> spoken(const fs::path& dir, const std::string& text, int i) {
  const auto raw = dir / fmt::format("p{}.raw.wav", i);
  const auto wav = dir / fmt::format("p{}.wav", i);
  const auto cmd = fmt::format("espeak-ng -w {} '{}' && sox {} -r 48000 -e floating-point -b 32 {} 2>/dev/null",
                               raw.string(), text, raw.string(), wav.string());
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed");
  return audio::WavReader::open(wav).read_f32(32767.0f);
}

// Two 48 kHz float recordings of `minutes` as the recorder writes them, block by block: the speakers take
// turns of two to four phrases with short pauses, under a faint noise floor.
void write_meeting(const fs::path& dir, double minutes) {
  const std::vector<std::string> texts = {
      "Let us look at the numbers for this quarter", "The release is planned for next Tuesday",
      "Could you share the slides after the call", "I think we should test it with more users first",
      "That sounds good to me"};
  std::vector<std::vector<float>> phrases;
  for (std::size_t i = 0; i < texts.size(); ++i) phrases.push_back(spoken(dir, texts[i], static_cast<int>(i)));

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
    std::atexit([] { fs::remove_all(meeting_dir()); });
    return d;
  }();
  return dir;
}

void BM_MeetingPipeline(benchmark::State& state) {
  const double minutes = meeting_minutes();
  const std::string fixtures = env_or("HARKWELL_FIXTURES", HARKWELL_DEFAULT_FIXTURES);
  const fs::path& dir = meeting_dir();
  // A folder exists (so the path check passes) but does not load as a model.
  const std::string denoiser = state.range(0) != 0
                                   ? env_or("HARKWELL_BENCH_DENOISER", fixtures + "/denoiser/scale_count.onnx")
                                   : (dir / "no-denoiser").string();

  ChunkTranscriber no_model = [](const std::string&, const std::string& wav) -> rt::Task<TranscriptionResult> {
    auto load = [wav] { return load_wav_for_model(wav); };
    ModelAudio audio = co_await rt::spawn_blocking(std::move(load));
    co_return TranscriptionResult{fmt::format("{} samples", audio.samples.size()), {}};
  };
  TranscribeMeetingArgs args{(dir / "model").string(),       denoiser,
                             (dir / "mic.wav").string(),     (dir / "system.wav").string(),
                             (dir / "merged.wav").string(),  (dir / "transcript.json").string(),
                             dir.string()};
  std::size_t turns = 0;
  for (auto _ : state) {
    // The pipeline's console lines would swamp the report.
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(STDOUT_FILENO), saved_err = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    auto result = rt::Runtime::global().block_on(run_transcription_pipeline(args, no_model));
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out, STDOUT_FILENO);
    ::dup2(saved_err, STDERR_FILENO);
    ::close(saved_out);
    ::close(saved_err);
    ::close(null);
    turns = result.turns.size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double seconds = minutes * 60.0;
  state.counters["rtf"] = benchmark::Counter(seconds * static_cast<double>(state.iterations()),
                                             benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["recordings_MiB"] = 2.0 * seconds * 48000.0 * 4.0 / (1024.0 * 1024.0);
  state.counters["turns"] = static_cast<double>(turns);
}
BENCHMARK(BM_MeetingPipeline)->ArgName("denoiser")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace harkwell

BENCHMARK_MAIN();

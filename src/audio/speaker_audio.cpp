#include "src/audio/speaker_audio.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "speech_dsp/denoiser.h"
#include "speech_dsp/resampler.h"
#include "src/audio/number_format.h"
#include "src/audio/wav_reader.h"

namespace harkwell {
namespace {

constexpr std::size_t kResamplerChunk = 512;
// Whole hops: the denoiser is always given the recording in these pieces from its
// start, so its runs (and so its output, to the bit) do not depend on the read blocks.
constexpr std::size_t kDenoisePiece = 480 * 500;
constexpr float kTargetPeak = 0.707f;
constexpr float kSilencePeak = 0.0001f;
constexpr float kAttenuationLimitDb = 100.0f;

// Resampled in one call; what is short of a whole chunk at the end is dropped.
std::vector<float> resample(const std::vector<float>& samples, std::uint32_t from, std::uint32_t to) {
  try {
    auto resampler = dsp::create_resampler(from, to, kResamplerChunk);
    return resampler.resample_samples(std::span<const float>(samples));
  } catch (const dsp::DspError& e) {
    throw std::runtime_error(fmt::format("Failed to resample audio: {}", e.what()));
  }
}

// Every sample kept, in one buffer.
class CollectAll final : public SampleSink {
 public:
  void take(std::span<const float> samples) override { all.insert(all.end(), samples.begin(), samples.end()); }
  void restart() override { all.clear(); }
  std::vector<float> all;
};

// The recording read a block at a time, mixed down and brought to 48 kHz, each block of
// the result handed to `each` (with the sample count load_speaker_audio would have).
class BlockSource {
 public:
  explicit BlockSource(const std::string& path) {
    try {
      reader_.emplace(audio::WavReader::open(path));
    } catch (const audio::WavError& e) {
      throw std::runtime_error(fmt::format("Failed to open audio file: {}", e.what()));
    }
  }
  const audio::WavSpec& spec() const { return reader_->spec(); }

  template <class Each>
  void for_each_block(Each&& each) {
    const audio::WavSpec spec = reader_->spec();
    std::optional<dsp::StreamingResampler> resampler;
    if (spec.sample_rate != kWorkingRate) {
      try {
        resampler.emplace(dsp::create_resampler(spec.sample_rate, kWorkingRate, kResamplerChunk));
      } catch (const dsp::DspError& e) {
        throw std::runtime_error(fmt::format("Failed to resample audio: {}", e.what()));
      }
    }
    // Whole pairs in every block, so stereo mixes down block by block.
    std::vector<float> block(kReadBlock);
    while (true) {
      std::size_t n = 0;
      try {
        n = reader_->read(block, 32767.0f);
      } catch (const audio::WavError& e) {
        throw std::runtime_error(fmt::format("Failed to read samples: {}", e.what()));
      }
      if (n == 0) break;
      if (spec.channels == 2) {
        for (std::size_t i = 0; i < n / 2; ++i) block[i] = (block[2 * i] + block[2 * i + 1]) * 0.5f;
        n /= 2;
      }
      std::span<float> mono(block.data(), n);
      if (!resampler) {
        each(mono);
        continue;
      }
      std::vector<float> out;
      try {
        out = resampler->resample_samples(mono);
      } catch (const dsp::DspError& e) {
        throw std::runtime_error(fmt::format("Failed to resample audio: {}", e.what()));
      }
      if (!out.empty()) each(std::span<float>(out));
    }
  }

 private:
  static constexpr std::size_t kReadBlock = std::size_t{1} << 16;
  std::optional<audio::WavReader> reader_;
};

// The gain normalize_peak applies (1 for silence), its line to `log` unless null.
float normalizing_gain(float peak, ProgressLog* log) {
  if (peak < kSilencePeak) {
    if (log) log->out("  Audio is silent, skipping normalization\n");
    return 1.0f;
  }
  const float gain = kTargetPeak / peak;
  if (log)
    log->out(fmt::format("  Normalizing audio: peak {} -> {} (gain: {}x)\n", fixed(peak, 4), fixed(kTargetPeak, 4),
                         fixed(gain, 2)));
  return gain;
}

// One streamed pass: the recording normalised by `gain` (none for silence) and, with a
// denoiser, denoised in the same pieces as denoise() so every model run is the same.
// Returns false when the denoiser failed (its line logged); the sink then holds part.
bool stream_pass(const std::string& path, bool apply_gain, float gain, dsp::StreamingDenoiser* denoiser,
                 ProgressLog& log, SampleSink& sink, const std::atomic<bool>* cancel, std::uint64_t& taken) {
  taken = 0;
  BlockSource source(path);
  std::vector<float> piece;
  if (denoiser) piece.reserve(kDenoisePiece);
  bool failed = false;
  auto denoise_piece = [&] {
    if (cancel && cancel->load()) throw std::runtime_error("cancelled");
    std::vector<float> out;
    try {
      out = denoiser->denoise_samples(piece, kAttenuationLimitDb);
    } catch (const std::exception& e) {
      log.err(fmt::format("  Denoiser error: {}, using original audio\n", e.what()));
      failed = true;
      return;
    }
    piece.clear();
    sink.take(out);
    taken += out.size();
  };
  source.for_each_block([&](std::span<float> block) {
    if (failed) return;
    if (apply_gain)
      for (float& s : block) s = std::clamp(s * gain, -1.0f, 1.0f);
    if (!denoiser) {
      if (cancel && cancel->load()) throw std::runtime_error("cancelled");
      sink.take(block);
      taken += block.size();
      return;
    }
    while (!block.empty() && !failed) {
      const std::size_t n = std::min(block.size(), kDenoisePiece - piece.size());
      piece.insert(piece.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
      block = block.subspan(n);
      if (piece.size() == kDenoisePiece) denoise_piece();
    }
  });
  if (denoiser && !failed && !piece.empty()) denoise_piece();
  return !failed;
}

}  // namespace

std::uint64_t stream_speaker_audio(const std::string& path, const std::string& denoise_model_path, ProgressLog& log,
                                   SampleSink& sink, const std::atomic<bool>* cancel) {
  // First pass: the peak of the audio as it reaches the normaliser.
  float peak = 0.0f;
  {
    BlockSource source(path);
    const audio::WavSpec spec = source.spec();
    log.out(fmt::format("  Sample rate: {}Hz, Channels: {}, Bits: {}\n", spec.sample_rate, spec.channels,
                        spec.bits_per_sample));
    source.for_each_block([&](std::span<const float> block) {
      if (cancel && cancel->load()) throw std::runtime_error("cancelled");
      for (float s : block) peak = std::max(peak, std::abs(s));  // NaN never wins a comparison
    });
    if (spec.sample_rate != kWorkingRate)
      log.out(fmt::format("  Resampling from {}Hz to 48kHz...\n", spec.sample_rate));
  }
  const bool apply_gain = !(peak < kSilencePeak);
  const float gain = normalizing_gain(peak, &log);

  std::optional<dsp::StreamingDenoiser> denoiser;
  std::error_code ec;
  if (!std::filesystem::exists(denoise_model_path, ec)) {
    log.out("  Denoiser model not found, skipping denoising\n");
  } else {
    log.out("  Applying denoiser...\n");
    try {
      denoiser.emplace(dsp::load_denoiser(denoise_model_path));
    } catch (const std::exception& e) {
      log.err(fmt::format("  Failed to load denoiser: {}, skipping\n", e.what()));
    }
  }
  std::uint64_t taken = 0;
  if (stream_pass(path, apply_gain, gain, denoiser ? &*denoiser : nullptr, log, sink, cancel, taken)) {
    if (denoiser) log.out("  Denoising complete\n");
    return taken;
  }
  // The audio as it was before denoising, made again from the file.
  denoiser.reset();
  sink.restart();
  stream_pass(path, apply_gain, gain, nullptr, log, sink, cancel, taken);
  return taken;
}

void ProgressLog::add(bool to_stderr, std::string text) {
  std::lock_guard lock(mutex_);
  if (!live_) {
    held_.emplace_back(to_stderr, std::move(text));
    return;
  }
  fmt::print(to_stderr ? stderr : stdout, "{}", text);
  std::fflush(to_stderr ? stderr : stdout);
}

void ProgressLog::release() {
  std::lock_guard lock(mutex_);
  for (const auto& [to_stderr, text] : held_) fmt::print(to_stderr ? stderr : stdout, "{}", text);
  std::fflush(stdout);
  std::fflush(stderr);
  held_.clear();
  live_ = true;
}

std::vector<float> mix_stereo_to_mono(const std::vector<float>& interleaved) {
  std::vector<float> mono(interleaved.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) * 0.5f;
  return mono;
}

std::vector<float> load_speaker_audio(const std::string& path, const std::string& denoise_model_path,
                                      ProgressLog& log, const std::atomic<bool>* cancel) {
  CollectAll sink;
  stream_speaker_audio(path, denoise_model_path, log, sink, cancel);
  return std::move(sink.all);
}

std::vector<float> load_speaker_audio(const std::string& path, const std::string& denoise_model_path) {
  ProgressLog log;
  return load_speaker_audio(path, denoise_model_path, log);
}

ModelAudio load_wav_for_model(const std::string& path) {
  auto reader = audio::WavReader::open(path);
  const audio::WavSpec spec = reader.spec();
  fmt::print("Audio file info:\n");
  fmt::print("  Sample rate: {} Hz\n", spec.sample_rate);
  fmt::print("  Channels: {}\n", spec.channels);
  fmt::print("  Bits per sample: {}\n", spec.bits_per_sample);
  fmt::print("  Sample format: {}\n", audio::to_string(spec.sample_format));
  fmt::print("{}", spec.sample_format == audio::SampleFormat::Int ? "Reading integer samples...\n"
                                                                  : "Reading float samples...\n");
  std::vector<float> samples = reader.read_f32(32768.0f);
  if (spec.channels == 2) {
    fmt::print("Converting stereo to mono...\n");
    samples = mix_stereo_to_mono(samples);
  } else if (spec.channels != 1) {
    throw std::runtime_error(fmt::format("Audio with {} channels is not supported", spec.channels));
  }
  if (spec.sample_rate != kModelRate) {
    fmt::print("Resampling from {} Hz to 16000 Hz (model requirement)...\n", spec.sample_rate);
    samples = resample(samples, spec.sample_rate, kModelRate);
  }
  fmt::print("Loaded {} samples from audio file\n", samples.size());
  return {std::move(samples), kModelRate};
}

}  // namespace harkwell

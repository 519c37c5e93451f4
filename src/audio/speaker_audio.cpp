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
// Whole hops, so the denoiser runs straight on the recording without buffering; the
// output does not depend on how the input is cut.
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

void normalize_peak(std::vector<float>& samples, ProgressLog* log) {
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::abs(s));  // NaN never wins a comparison
  if (peak < kSilencePeak) {
    if (log) log->out("  Audio is silent, skipping normalization\n");
    return;
  }
  const float gain = kTargetPeak / peak;
  if (log)
    log->out(fmt::format("  Normalizing audio: peak {} -> {} (gain: {}x)\n", fixed(peak, 4), fixed(kTargetPeak, 4),
                         fixed(gain, 2)));
  for (float& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
}

// The recording read, mixed down, resampled and normalised; lines to `log` unless null.
std::vector<float> prepare(const std::string& path, ProgressLog* log) {
  std::optional<audio::WavReader> reader;
  try {
    reader.emplace(audio::WavReader::open(path));
  } catch (const audio::WavError& e) {
    throw std::runtime_error(fmt::format("Failed to open audio file: {}", e.what()));
  }
  const audio::WavSpec spec = reader->spec();
  if (log)
    log->out(fmt::format("  Sample rate: {}Hz, Channels: {}, Bits: {}\n", spec.sample_rate, spec.channels,
                         spec.bits_per_sample));

  std::vector<float> samples;
  try {
    samples = reader->read_f32(32767.0f);
  } catch (const audio::WavError& e) {
    throw std::runtime_error(fmt::format("Failed to read samples: {}", e.what()));
  }
  reader.reset();

  if (spec.channels == 2) samples = mix_stereo_to_mono(samples);
  if (spec.sample_rate != kWorkingRate) {
    if (log) log->out(fmt::format("  Resampling from {}Hz to 48kHz...\n", spec.sample_rate));
    samples = resample(samples, spec.sample_rate, kWorkingRate);
  }
  normalize_peak(samples, log);
  return samples;
}

enum class Denoised { Done, Skipped, Failed };

// Denoises the samples in place: each hop's output overwrites input the denoiser has
// already taken in, so no second copy of the recording is needed. Skipped leaves them
// untouched; Failed leaves them partly denoised (the caller reads them again).
Denoised denoise(std::vector<float>& samples, const std::string& model_path, ProgressLog& log,
                 const std::atomic<bool>* cancel) {
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) {
    log.out("  Denoiser model not found, skipping denoising\n");
    return Denoised::Skipped;
  }
  log.out("  Applying denoiser...\n");
  std::optional<dsp::StreamingDenoiser> denoiser;
  try {
    denoiser.emplace(dsp::load_denoiser(model_path));
  } catch (const std::exception& e) {
    log.err(fmt::format("  Failed to load denoiser: {}, skipping\n", e.what()));
    return Denoised::Skipped;
  }
  std::size_t written = 0;
  for (std::size_t at = 0; at < samples.size(); at += kDenoisePiece) {
    if (cancel && cancel->load()) throw std::runtime_error("cancelled");
    const std::size_t n = std::min(kDenoisePiece, samples.size() - at);
    std::vector<float> piece;
    try {
      piece = denoiser->denoise_samples(std::span<const float>(samples.data() + at, n), kAttenuationLimitDb);
    } catch (const std::exception& e) {
      log.err(fmt::format("  Denoiser error: {}, using original audio\n", e.what()));
      return Denoised::Failed;
    }
    std::copy(piece.begin(), piece.end(), samples.begin() + static_cast<std::ptrdiff_t>(written));
    written += piece.size();
  }
  samples.resize(written);
  log.out("  Denoising complete\n");
  return Denoised::Done;
}

}  // namespace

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
  std::vector<float> samples = prepare(path, &log);
  if (denoise(samples, denoise_model_path, log, cancel) == Denoised::Failed) {
    // The audio as it was before denoising, made again from the file.
    samples = prepare(path, nullptr);
  }
  return samples;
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

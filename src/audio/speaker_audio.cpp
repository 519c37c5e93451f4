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
constexpr std::size_t kDenoisePiece = 512;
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

void normalize_peak(std::vector<float>& samples) {
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::abs(s));  // NaN never wins a comparison
  if (peak < kSilencePeak) {
    fmt::print("  Audio is silent, skipping normalization\n");
    return;
  }
  const float gain = kTargetPeak / peak;
  fmt::print("  Normalizing audio: peak {} -> {} (gain: {}x)\n", fixed(peak, 4), fixed(kTargetPeak, 4),
             fixed(gain, 2));
  for (float& s : samples) s = std::clamp(s * gain, -1.0f, 1.0f);
}

// Replaces the samples with their denoised form; any denoiser trouble leaves them as
// they are (the trouble is printed), since noisy audio beats no audio.
bool denoise(std::vector<float>& samples, const std::string& model_path) {
  std::error_code ec;
  if (!std::filesystem::exists(model_path, ec)) {
    fmt::print("  Denoiser model not found, skipping denoising\n");
    return false;
  }
  fmt::print("  Applying denoiser...\n");
  std::fflush(stdout);
  std::vector<float> out;
  try {
    auto denoiser = dsp::load_denoiser(model_path);
    out.reserve(samples.size());
    for (std::size_t at = 0; at < samples.size(); at += kDenoisePiece) {
      const std::size_t n = std::min(kDenoisePiece, samples.size() - at);
      try {
        auto piece = denoiser.denoise_samples(std::span<const float>(samples.data() + at, n), kAttenuationLimitDb);
        out.insert(out.end(), piece.begin(), piece.end());
      } catch (const std::exception& e) {
        fmt::print(stderr, "  Denoiser error: {}, using original audio\n", e.what());
        return false;
      }
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "  Failed to load denoiser: {}, skipping\n", e.what());
    return false;
  }
  fmt::print("  Denoising complete\n");
  samples = std::move(out);
  return true;
}

}  // namespace

std::vector<float> mix_stereo_to_mono(const std::vector<float>& interleaved) {
  std::vector<float> mono(interleaved.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) * 0.5f;
  return mono;
}

std::vector<float> load_speaker_audio(const std::string& path, const std::string& denoise_model_path) {
  std::optional<audio::WavReader> reader;
  try {
    reader.emplace(audio::WavReader::open(path));
  } catch (const audio::WavError& e) {
    throw std::runtime_error(fmt::format("Failed to open audio file: {}", e.what()));
  }
  const audio::WavSpec spec = reader->spec();
  fmt::print("  Sample rate: {}Hz, Channels: {}, Bits: {}\n", spec.sample_rate, spec.channels, spec.bits_per_sample);

  std::vector<float> samples;
  try {
    samples = reader->read_f32(32767.0f);
  } catch (const audio::WavError& e) {
    throw std::runtime_error(fmt::format("Failed to read samples: {}", e.what()));
  }
  reader.reset();

  if (spec.channels == 2) samples = mix_stereo_to_mono(samples);
  if (spec.sample_rate != kWorkingRate) {
    fmt::print("  Resampling from {}Hz to 48kHz...\n", spec.sample_rate);
    samples = resample(samples, spec.sample_rate, kWorkingRate);
  }
  normalize_peak(samples);
  denoise(samples, denoise_model_path);
  return samples;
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

// Loading recordings for the transcription pipeline: whole speaker recordings
// prepared for voice detection, and chunk files brought to the speech model's rate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harkwell {

inline constexpr std::uint32_t kWorkingRate = 48000;
inline constexpr std::uint32_t kModelRate = 16000;

// One speaker's recording as mono 48 kHz samples: mixed down, resampled, peak
// normalised and, when the denoising model exists, denoised (falling back to the
// normalised audio on any denoiser trouble). Prints its progress on stdout.
// Throws std::runtime_error with "Failed to open audio file: ..." or
// "Failed to read samples: ...".
std::vector<float> load_speaker_audio(const std::string& path, const std::string& denoise_model_path);

struct ModelAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = kModelRate;
};

// A chunk file as mono 16 kHz samples. Blocking; prints its progress on stdout.
// Throws std::runtime_error (the reader's text, or the channel-count error).
ModelAudio load_wav_for_model(const std::string& path);

// Pairs of interleaved stereo samples averaged into one mono stream.
std::vector<float> mix_stereo_to_mono(const std::vector<float>& interleaved);

}  // namespace harkwell

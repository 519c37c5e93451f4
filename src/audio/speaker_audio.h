// Loading recordings for the transcription pipeline: whole speaker recordings
// prepared for voice detection, and chunk files brought to the speech model's rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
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

// Where a loader's progress lines go. A live log prints them at once; a held one keeps
// them until release(), prints them then in order and passes later ones straight on, so
// one recording can be prepared while another one's lines are still being printed.
// Thread-safe.
class ProgressLog {
 public:
  explicit ProgressLog(bool live = true) : live_(live) {}
  void out(std::string text) { add(false, std::move(text)); }
  void err(std::string text) { add(true, std::move(text)); }
  void release();

 private:
  void add(bool to_stderr, std::string text);
  std::mutex mutex_;
  bool live_;
  std::vector<std::pair<bool, std::string>> held_;
};

// load_speaker_audio with its lines going to `log`. When `cancel` turns true the
// work stops at the next block and std::runtime_error is thrown (nothing is printed for it).
std::vector<float> load_speaker_audio(const std::string& path, const std::string& denoise_model_path,
                                      ProgressLog& log, const std::atomic<bool>* cancel = nullptr);

// Takes a speaker's prepared samples in order, a block at a time.
class SampleSink {
 public:
  virtual ~SampleSink() = default;
  virtual void take(std::span<const float> samples) = 0;
  // What was taken so far no longer counts: the samples come again from the first one.
  virtual void restart() = 0;
};

// load_speaker_audio's samples and lines, the recording streamed through the sink a
// block at a time instead of held whole (it is read twice: once for its peak). Returns
// how many samples the sink took. The same errors as load_speaker_audio; on a denoiser
// failure the sink is restarted and takes the normalised audio.
std::uint64_t stream_speaker_audio(const std::string& path, const std::string& denoise_model_path, ProgressLog& log,
                                   SampleSink& sink, const std::atomic<bool>* cancel = nullptr);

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

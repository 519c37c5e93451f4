// Frame-by-frame voice activity: the WebRTC detector, behind a small interface so
// the segmentation can also be driven by a scripted detector.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace harkwell {

class VoiceDetector {
 public:
  enum class Verdict { Speech, NoSpeech, Error };
  virtual ~VoiceDetector() = default;
  // One frame of 16-bit samples; the detector may adapt to what it has seen before.
  virtual Verdict classify(std::span<const std::int16_t> frame) = 0;
  // What went wrong with the last frame judged Error.
  virtual std::string last_error() const = 0;
};

// The WebRTC detector in mode 0 (quality), for one recording at the given rate.
class WebRtcVoiceDetector final : public VoiceDetector {
 public:
  explicit WebRtcVoiceDetector(std::uint32_t sample_rate);
  ~WebRtcVoiceDetector() override;
  WebRtcVoiceDetector(const WebRtcVoiceDetector&) = delete;
  WebRtcVoiceDetector& operator=(const WebRtcVoiceDetector&) = delete;

  Verdict classify(std::span<const std::int16_t> frame) override;
  std::string last_error() const override;

 private:
  void* handle_ = nullptr;
  std::uint32_t sample_rate_;
};

}  // namespace harkwell

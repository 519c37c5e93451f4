/*
 * Adapts the C functions of the WebRTC voice activity detector to the VoiceDetector interface: one
 * detector instance is created and configured at construction, fed frame by frame, and freed at
 * destruction.
 */
#include "src/segments/voice_detector.h"

#include <stdexcept>

// libwebrtc-audio-processing exports the detector's C functions without shipping a
// header for them; these are their signatures.
extern "C" {
struct WebRtcVadInst;
WebRtcVadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const std::int16_t* audio_frame, std::size_t frame_length);
}

namespace harkwell {
namespace {
WebRtcVadInst* inst(void* h) { return static_cast<WebRtcVadInst*>(h); }
}  // namespace

WebRtcVoiceDetector::WebRtcVoiceDetector(std::uint32_t sample_rate) : sample_rate_(sample_rate) {
  WebRtcVadInst* h = WebRtcVad_Create();
  if (h == nullptr) throw std::runtime_error("Failed to create the voice detector");
  // A constructor that throws never gets its destructor run, so the instance is freed by hand
  // here; handle_ is set only after both calls return 0.
  if (WebRtcVad_Init(h) != 0 || WebRtcVad_set_mode(h, 0) != 0) {
    WebRtcVad_Free(h);
    throw std::runtime_error("Failed to initialise the voice detector");
  }
  handle_ = h;
}

WebRtcVoiceDetector::~WebRtcVoiceDetector() { WebRtcVad_Free(inst(handle_)); }

VoiceDetector::Verdict WebRtcVoiceDetector::classify(std::span<const std::int16_t> frame) {
  const int r = WebRtcVad_Process(inst(handle_), static_cast<int>(sample_rate_), frame.data(), frame.size());
  // The sign is tested before the verdict is chosen, because a negative result would otherwise
  // fall through to NoSpeech and hide the failure.
  if (r < 0) return Verdict::Error;
  return r > 0 ? Verdict::Speech : Verdict::NoSpeech;
}

std::string WebRtcVoiceDetector::last_error() const {
  return "the detector rejected the frame (unsupported rate or frame length)";
}

}  // namespace harkwell

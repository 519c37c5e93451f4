// Cutting one speaker's recording into stretches of speech, laying both speakers'
// speech on one compacted timeline, and writing that timeline as the merged WAV file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/segments/voice_detector.h"

namespace harkwell {

// One stretch of one speaker's 48 kHz mono audio: a detected segment (times on the
// recording) or a merged chunk (times on the merged file).
struct SpeechSegment {
  std::vector<float> samples;
  float start_time = 0.0f;
  float end_time = 0.0f;
  bool is_remote = false;  // false: microphone ("User"), true: system audio ("Remote")
};

inline constexpr std::uint32_t kVadRate = 48000;
inline constexpr std::size_t kVadFrame = 1440;  // 30 ms at 48 kHz
inline constexpr float kMaxPauseInChunk = 15.0f;

// The detector's verdict on every 30 ms frame of a recording, and its levels: the costly
// part of detection. Prints nothing, so both speakers can be classified at once.
struct SpeechFrames {
  std::vector<std::uint8_t> speech;                            // 1: the frame holds speech
  std::vector<std::pair<std::int32_t, std::string>> errors;    // frame, the detector's error
  float peak = 0.0f;
  float average = 0.0f;
};
SpeechFrames classify_speech_frames(std::span<const float> samples, VoiceDetector& detector);
// The segments of classified frames, with the lines detection prints (see below).
std::vector<SpeechSegment> speech_segments_of_frames(std::span<const float> samples, const SpeechFrames& frames,
                                                     bool is_remote);

// Runs of 30 ms frames that the WebRTC detector calls speech. Prints levels and
// counts on stdout. Throws std::runtime_error("VAD requires 48kHz audio, got {}Hz").
std::vector<SpeechSegment> detect_speech_segments(std::span<const float> samples, bool is_remote,
                                                  std::uint32_t sample_rate);
// The same with a given detector (which sees every frame in order).
std::vector<SpeechSegment> detect_speech_segments(std::span<const float> samples, bool is_remote,
                                                  std::uint32_t sample_rate, VoiceDetector& detector);

// Stable sort by start time.
void sort_segments_by_start(std::vector<SpeechSegment>& segments);

// Both speakers' segments, shifted by their offsets, as chunks lying end to end: a
// speaker change ends a chunk with 1 s of silence, a same-speaker pause of up to 15 s
// stays inside the chunk as silence, a longer one is cut out.
std::vector<SpeechSegment> merge_segments(std::vector<SpeechSegment> user_segments,
                                          std::vector<SpeechSegment> remote_segments, float user_offset,
                                          float remote_offset);

// The chunks as a 48 kHz mono 16-bit WAV file, each at its start time. Throws
// std::runtime_error("Failed to create WAV writer: ..." / "Failed to write sample: ..." /
// "Failed to finalize WAV file: ...").
void write_segments_wav(const std::vector<SpeechSegment>& chunks, const std::string& output_path);

}  // namespace harkwell

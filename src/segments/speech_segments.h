// Cutting one speaker's recording into stretches of speech, laying both speakers'
// speech on one compacted timeline, and writing that timeline as the merged WAV file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/audio/speaker_audio.h"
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

// 16-bit samples kept in an unnamed temporary file, so hours of speech cost no memory;
// the file goes with the store (or the process). Not for two threads at once.
class SpeechStore {
 public:
  // The file in `folder`, or in the system's temporary folder when it cannot be made
  // there. Throws std::runtime_error.
  explicit SpeechStore(const std::string& folder);
  ~SpeechStore();
  SpeechStore(SpeechStore&& other) noexcept;
  SpeechStore& operator=(SpeechStore&&) = delete;

  void append(std::span<const std::int16_t> samples);
  // Samples [from, from + out.size()). Throws std::runtime_error.
  void read(std::uint64_t from, std::span<std::int16_t> out);
  void clear();
  std::uint64_t size() const { return flushed_ + buffer_.size(); }

 private:
  void flush();
  int fd_ = -1;
  std::uint64_t flushed_ = 0;
  std::vector<std::int16_t> buffer_;
};

// A detected segment whose samples (float_to_i16 of the detector's input, as
// speech_segments_of_frames keeps them before dividing by 32767) lie in a store.
struct StoredSegment {
  float start_time = 0.0f;
  float end_time = 0.0f;
  bool is_remote = false;
  std::uint64_t from = 0;
  std::uint64_t length = 0;
};

// Speech detection fed a block at a time: each 30 ms frame is classified as it
// completes and only speech frames' samples are kept, in the store. The segments,
// levels and lines are those of detect_speech_segments on the whole recording.
class SpeechCollector final : public SampleSink {
 public:
  using DetectorFactory = std::function<std::unique_ptr<VoiceDetector>()>;
  // With the WebRTC detector at 48 kHz, or detectors from `make_detector` (a fresh one
  // for every restart).
  SpeechCollector(SpeechStore& store, bool is_remote);
  SpeechCollector(SpeechStore& store, bool is_remote, DetectorFactory make_detector);

  void take(std::span<const float> samples) override;
  void restart() override;
  // Classifies the last, partial frame and closes the open segment. Call once, last.
  void finish();
  // The lines speech_segments_of_frames prints for the same recording.
  void print() const;
  const std::vector<StoredSegment>& segments() const { return segments_; }

 private:
  void classify_frame(std::size_t real);

  SpeechStore& store_;
  bool is_remote_;
  DetectorFactory make_detector_;
  std::unique_ptr<VoiceDetector> detector_;
  std::array<std::int16_t, kVadFrame> frame_{};
  std::size_t filled_ = 0;
  std::uint64_t total_ = 0;
  float peak_ = 0.0f, sum_ = 0.0f;
  std::int32_t frames_ = 0, speech_frames_ = 0;
  std::vector<std::pair<std::int32_t, std::string>> errors_;
  bool open_ = false;
  float open_start_ = 0.0f;
  std::uint64_t open_from_ = 0;
  std::vector<StoredSegment> segments_;
};

// Stable sort by start time.
void sort_segments_by_start(std::vector<SpeechSegment>& segments);

// Both speakers' segments, shifted by their offsets, as chunks lying end to end: a
// speaker change ends a chunk with 1 s of silence, a same-speaker pause of up to 15 s
// stays inside the chunk as silence, a longer one is cut out.
std::vector<SpeechSegment> merge_segments(std::vector<SpeechSegment> user_segments,
                                          std::vector<SpeechSegment> remote_segments, float user_offset,
                                          float remote_offset);

// Where a merged chunk's samples come from: segments (by their place in the sorted
// list) each after so many zeros, then zeros to its end.
struct ChunkPiece {
  std::size_t segment;
  std::size_t silence_before;
};
struct ChunkLayout {
  float start_time, end_time;
  bool is_remote;
  std::vector<ChunkPiece> pieces;
  std::size_t silence_after = 0;
};

// Merged chunks, wherever their samples are kept.
class MergedChunks {
 public:
  virtual ~MergedChunks() = default;
  virtual std::size_t size() const = 0;
  virtual float start_time(std::size_t chunk) const = 0;
  virtual float end_time(std::size_t chunk) const = 0;
  virtual bool is_remote(std::size_t chunk) const = 0;
  // The chunk's samples in order, a block at a time. Throws std::runtime_error.
  virtual void samples(std::size_t chunk, const std::function<void(std::span<const float>)>& put) const = 0;
};

// Chunks held in memory.
class ChunksInMemory final : public MergedChunks {
 public:
  explicit ChunksInMemory(const std::vector<SpeechSegment>& chunks) : chunks_(chunks) {}
  std::size_t size() const override { return chunks_.size(); }
  float start_time(std::size_t i) const override { return chunks_[i].start_time; }
  float end_time(std::size_t i) const override { return chunks_[i].end_time; }
  bool is_remote(std::size_t i) const override { return chunks_[i].is_remote; }
  void samples(std::size_t i, const std::function<void(std::span<const float>)>& put) const override {
    put(chunks_[i].samples);
  }

 private:
  const std::vector<SpeechSegment>& chunks_;
};

// merge_segments for segments kept in the two speakers' stores: the same chunks, each
// made from the stores only when its samples are asked for.
class StoredChunks final : public MergedChunks {
 public:
  StoredChunks(std::vector<StoredSegment> user_segments, SpeechStore& user_store,
               std::vector<StoredSegment> remote_segments, SpeechStore& remote_store);
  std::size_t size() const override { return plans_.size(); }
  float start_time(std::size_t i) const override { return plans_[i].start_time; }
  float end_time(std::size_t i) const override { return plans_[i].end_time; }
  bool is_remote(std::size_t i) const override { return plans_[i].is_remote; }
  void samples(std::size_t i, const std::function<void(std::span<const float>)>& put) const override;

 private:
  std::vector<StoredSegment> segments_;  // both speakers', sorted by start
  SpeechStore& user_store_;
  SpeechStore& remote_store_;
  std::vector<ChunkLayout> plans_;
};

// The chunks as a 48 kHz mono 16-bit WAV file, each at its start time. Throws
// std::runtime_error("Failed to create WAV writer: ..." / "Failed to write sample: ..." /
// "Failed to finalize WAV file: ...").
void write_segments_wav(const std::vector<SpeechSegment>& chunks, const std::string& output_path);
// The same for chunks kept anywhere.
void write_merged_wav(const MergedChunks& chunks, const std::string& output_path);

}  // namespace harkwell

#include "src/segments/speech_segments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "src/audio/number_format.h"
#include "src/audio/wav_writer.h"

namespace harkwell {
namespace {

float frame_time(std::int32_t k) { return static_cast<float>(k) * 1440.0f / 48000.0f; }

// Zero samples for a pause of `seconds`, the product taken in f32 and truncated.
std::size_t silence_samples(float seconds) { return static_cast<std::size_t>(seconds * 48000.0f); }

}  // namespace

std::vector<SpeechSegment> detect_speech_segments(std::span<const float> samples, bool is_remote,
                                                  std::uint32_t sample_rate) {
  WebRtcVoiceDetector detector(kVadRate);
  return detect_speech_segments(samples, is_remote, sample_rate, detector);
}

std::vector<SpeechSegment> detect_speech_segments(std::span<const float> samples, bool is_remote,
                                                  std::uint32_t sample_rate, VoiceDetector& detector) {
  const char* speaker = is_remote ? "Remote" : "User";
  fmt::print("  Running VAD for {} speaker...\n", speaker);
  if (sample_rate != kVadRate) throw std::runtime_error(fmt::format("VAD requires 48kHz audio, got {}Hz", sample_rate));

  float peak = 0.0f;
  float sum = 0.0f;
  for (float s : samples) {
    peak = std::max(peak, std::abs(s));
    sum += std::abs(s);
  }
  const float average = sum / static_cast<float>(samples.size());
  fmt::print("  Audio levels - max: {}, avg: {}\n", fixed(peak, 4), fixed(average, 4));

  std::vector<SpeechSegment> segments;
  std::vector<float> open;  // samples of the segment being gathered
  bool is_open = false;
  float open_start = 0.0f;
  std::int32_t frames = 0;
  std::int32_t speech_frames = 0;
  std::array<std::int16_t, kVadFrame> frame{};

  for (std::size_t at = 0; at < samples.size(); at += kVadFrame, ++frames) {
    const std::size_t real = std::min(kVadFrame, samples.size() - at);
    for (std::size_t i = 0; i < real; ++i) frame[i] = audio::float_to_i16(samples[at + i]);
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(real), frame.end(), std::int16_t{0});

    auto verdict = detector.classify(frame);
    if (verdict == VoiceDetector::Verdict::Error) {
      fmt::print(stderr, "  VAD prediction error: {}\n", detector.last_error());
      verdict = VoiceDetector::Verdict::NoSpeech;
    }
    if (verdict == VoiceDetector::Verdict::Speech) {
      ++speech_frames;
      if (!is_open) {
        is_open = true;
        open_start = frame_time(frames);
        open.clear();
      }
      for (std::size_t i = 0; i < real; ++i) open.push_back(static_cast<float>(frame[i]) / 32767.0f);
    } else {
      if (is_open && !open.empty())
        segments.push_back({std::move(open), open_start, frame_time(frames), is_remote});
      open = {};
      is_open = false;
    }
  }
  if (is_open && !open.empty()) {
    const float end = static_cast<float>(samples.size()) / 48000.0f;
    segments.push_back({std::move(open), open_start, end, is_remote});
  }

  const float percent = frames > 0 ? static_cast<float>(speech_frames) / static_cast<float>(frames) * 100.0f : 0.0f;
  fmt::print("  VAD detected {}% speech ({}/{} chunks)\n", fixed(percent, 1), speech_frames, frames);
  fmt::print("  Found {} speech segments for {}\n", segments.size(), speaker);
  return segments;
}

void sort_segments_by_start(std::vector<SpeechSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const SpeechSegment& a, const SpeechSegment& b) { return a.start_time < b.start_time; });
}

std::vector<SpeechSegment> merge_segments(std::vector<SpeechSegment> user_segments,
                                          std::vector<SpeechSegment> remote_segments, float user_offset,
                                          float remote_offset) {
  for (auto& s : user_segments) {
    s.start_time += user_offset;
    s.end_time += user_offset;
  }
  for (auto& s : remote_segments) {
    s.start_time += remote_offset;
    s.end_time += remote_offset;
  }
  std::vector<SpeechSegment> all = std::move(user_segments);
  all.reserve(all.size() + remote_segments.size());
  std::move(remote_segments.begin(), remote_segments.end(), std::back_inserter(all));
  remote_segments = {};
  sort_segments_by_start(all);

  std::vector<SpeechSegment> chunks;
  if (all.empty()) return chunks;
  SpeechSegment current = std::move(all.front());
  // Starts a new chunk with s's speech right where the emitted chunk ended.
  auto restart = [&](SpeechSegment& s) {
    const float start = current.end_time;
    const float end = start + (s.end_time - s.start_time);
    chunks.push_back(std::move(current));
    current = SpeechSegment{std::move(s.samples), start, end, s.is_remote};
  };
  for (std::size_t i = 1; i < all.size(); ++i) {
    SpeechSegment& s = all[i];
    if (s.is_remote != current.is_remote) {
      current.samples.resize(current.samples.size() + 48000, 0.0f);
      current.end_time += 1.0f;
      restart(s);
      continue;
    }
    const float gap = s.start_time - current.end_time;
    if (gap > kMaxPauseInChunk) {
      restart(s);
      continue;
    }
    if (gap > 0.0f) {
      current.samples.resize(current.samples.size() + silence_samples(gap), 0.0f);
      current.end_time += gap;
    }
    current.samples.insert(current.samples.end(), s.samples.begin(), s.samples.end());
    current.end_time += s.end_time - s.start_time;
    s.samples = {};
  }
  chunks.push_back(std::move(current));
  return chunks;
}

void write_segments_wav(const std::vector<SpeechSegment>& chunks, const std::string& output_path) {
  std::optional<audio::WavWriter> writer;
  try {
    writer.emplace(audio::WavWriter::create(output_path, {1, 48000, 16, audio::SampleFormat::Int}));
  } catch (const audio::WavError& e) {
    throw std::runtime_error(fmt::format("Failed to create WAV writer: {}", e.what()));
  }
  // Streamed chunk by chunk rather than gathered into one buffer first: same bytes,
  // a fraction of the memory.
  std::uint64_t count = 0;
  try {
    float previous_end = 0.0f;
    for (const auto& chunk : chunks) {
      const float lead = chunk.start_time - previous_end;
      if (lead > 0.0f) {
        const std::size_t zeros = silence_samples(lead);
        writer->write_silence(zeros);
        count += zeros;
      }
      writer->write(chunk.samples);
      count += chunk.samples.size();
      previous_end = chunk.end_time;
    }
  } catch (const audio::WavError& e) {
    throw std::runtime_error(fmt::format("Failed to write sample: {}", e.what()));
  }
  try {
    writer->finalize();
  } catch (const audio::WavError& e) {
    throw std::runtime_error(fmt::format("Failed to finalize WAV file: {}", e.what()));
  }
  fmt::print("  Total duration: {}s ({} samples @ 48kHz mono)\n", fixed(static_cast<double>(count) / 48000.0, 1),
             count);
}

}  // namespace harkwell

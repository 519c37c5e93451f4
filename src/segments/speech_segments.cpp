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

SpeechFrames classify_speech_frames(std::span<const float> samples, VoiceDetector& detector) {
  SpeechFrames out;
  float sum = 0.0f;
  for (float s : samples) {
    out.peak = std::max(out.peak, std::abs(s));
    sum += std::abs(s);
  }
  out.average = sum / static_cast<float>(samples.size());

  out.speech.reserve((samples.size() + kVadFrame - 1) / kVadFrame);
  std::array<std::int16_t, kVadFrame> frame{};
  for (std::size_t at = 0; at < samples.size(); at += kVadFrame) {
    const std::size_t real = std::min(kVadFrame, samples.size() - at);
    for (std::size_t i = 0; i < real; ++i) frame[i] = audio::float_to_i16(samples[at + i]);
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(real), frame.end(), std::int16_t{0});

    auto verdict = detector.classify(frame);
    if (verdict == VoiceDetector::Verdict::Error) {
      out.errors.emplace_back(static_cast<std::int32_t>(out.speech.size()), detector.last_error());
      verdict = VoiceDetector::Verdict::NoSpeech;
    }
    out.speech.push_back(verdict == VoiceDetector::Verdict::Speech ? 1 : 0);
  }
  return out;
}

std::vector<SpeechSegment> speech_segments_of_frames(std::span<const float> samples, const SpeechFrames& frames,
                                                     bool is_remote) {
  const char* speaker = is_remote ? "Remote" : "User";
  fmt::print("  Running VAD for {} speaker...\n", speaker);
  fmt::print("  Audio levels - max: {}, avg: {}\n", fixed(frames.peak, 4), fixed(frames.average, 4));

  std::vector<SpeechSegment> segments;
  // The open segment is a range of the input, copied out (through 16 bits and back)
  // once its length is known.
  bool is_open = false;
  std::size_t open_from = 0;
  float open_start = 0.0f;
  auto emit = [&](std::size_t to, float end_time) {
    std::vector<float> copy(to - open_from);
    for (std::size_t i = 0; i < copy.size(); ++i)
      copy[i] = static_cast<float>(audio::float_to_i16(samples[open_from + i])) / 32767.0f;
    segments.push_back({std::move(copy), open_start, end_time, is_remote});
  };
  std::int32_t speech_frames = 0;
  auto error = frames.errors.begin();
  const auto count = static_cast<std::int32_t>(frames.speech.size());
  for (std::int32_t k = 0; k < count; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * kVadFrame;
    for (; error != frames.errors.end() && error->first == k; ++error)
      fmt::print(stderr, "  VAD prediction error: {}\n", error->second);
    if (frames.speech[static_cast<std::size_t>(k)]) {
      ++speech_frames;
      if (!is_open) {
        is_open = true;
        open_from = at;
        open_start = frame_time(k);
      }
    } else {
      if (is_open) emit(at, frame_time(k));
      is_open = false;
    }
  }
  // A segment running to the end ends with the recording (only real samples in it).
  if (is_open) emit(samples.size(), static_cast<float>(samples.size()) / 48000.0f);

  const float percent = count > 0 ? static_cast<float>(speech_frames) / static_cast<float>(count) * 100.0f : 0.0f;
  fmt::print("  VAD detected {}% speech ({}/{} chunks)\n", fixed(percent, 1), speech_frames, count);
  fmt::print("  Found {} speech segments for {}\n", segments.size(), speaker);
  return segments;
}

std::vector<SpeechSegment> detect_speech_segments(std::span<const float> samples, bool is_remote,
                                                  std::uint32_t sample_rate, VoiceDetector& detector) {
  if (sample_rate != kVadRate) {
    fmt::print("  Running VAD for {} speaker...\n", is_remote ? "Remote" : "User");
    throw std::runtime_error(fmt::format("VAD requires 48kHz audio, got {}Hz", sample_rate));
  }
  return speech_segments_of_frames(samples, classify_speech_frames(samples, detector), is_remote);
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
  remote_segments = std::vector<SpeechSegment>();
  sort_segments_by_start(all);

  // First the layout of every chunk (times, and which segments after how much silence),
  // then each chunk's samples in one buffer of its final size.
  struct Piece {
    std::size_t segment;
    std::size_t silence_before;
  };
  struct Plan {
    float start_time, end_time;
    bool is_remote;
    std::vector<Piece> pieces;
    std::size_t silence_after = 0;
  };
  std::vector<Plan> plans;
  if (all.empty()) return {};
  plans.push_back({all[0].start_time, all[0].end_time, all[0].is_remote, {{0, 0}}});
  // Starts a new chunk with segment i's speech right where the last one ended.
  auto restart = [&](std::size_t i) {
    const float start = plans.back().end_time;
    plans.push_back({start, start + (all[i].end_time - all[i].start_time), all[i].is_remote, {{i, 0}}});
  };
  for (std::size_t i = 1; i < all.size(); ++i) {
    const SpeechSegment& s = all[i];
    Plan& current = plans.back();
    if (s.is_remote != current.is_remote) {
      current.silence_after = 48000;
      current.end_time += 1.0f;
      restart(i);
      continue;
    }
    const float gap = s.start_time - current.end_time;
    if (gap > kMaxPauseInChunk) {
      restart(i);
      continue;
    }
    std::size_t silence = 0;
    if (gap > 0.0f) {
      silence = silence_samples(gap);
      current.end_time += gap;
    }
    current.pieces.push_back({i, silence});
    current.end_time += s.end_time - s.start_time;
  }

  std::vector<SpeechSegment> chunks;
  chunks.reserve(plans.size());
  for (const Plan& plan : plans) {
    std::size_t total = plan.silence_after;
    for (const Piece& p : plan.pieces) total += p.silence_before + all[p.segment].samples.size();
    std::vector<float> samples;
    samples.reserve(total);
    for (const Piece& p : plan.pieces) {
      samples.resize(samples.size() + p.silence_before, 0.0f);
      auto& speech = all[p.segment].samples;
      samples.insert(samples.end(), speech.begin(), speech.end());
      speech = std::vector<float>();  // frees the segment's copy (assigning {} would keep it)
    }
    samples.resize(total, 0.0f);
    chunks.push_back({std::move(samples), plan.start_time, plan.end_time, plan.is_remote});
  }
  return chunks;
}

void write_segments_wav(const std::vector<SpeechSegment>& chunks, const std::string& output_path) {
  std::optional<audio::WavWriter> writer;
  try {
    writer.emplace(audio::WavWriter::create(output_path, 48000, 1));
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

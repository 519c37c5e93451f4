/*
 * Finds the stretches of speech in 48 kHz audio, lays the two speakers' stretches out as chunks
 * and writes them to one mono WAV file. One route keeps samples in memory, through
 * detect_speech_segments and merge_segments. The other feeds blocks to a SpeechCollector, which
 * appends speech to a SpeechStore, and StoredChunks reads it back later. Both share plan_chunks
 * for the layout and write_merged_wav for the output. On the stored route, take comes first, then
 * finish, then StoredChunks, with the stores kept alive and uncleared while it is used.
 */
#include "src/segments/speech_segments.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/io/fd.h"
#include "src/audio/number_format.h"
#include "src/audio/wav_writer.h"

namespace harkwell {
namespace {

// Start of frame k in seconds, at 1440 samples a frame: frame 100 starts at 144000 / 48000 = 3.0.
float frame_time(std::int32_t k) { return static_cast<float>(k) * 1440.0f / 48000.0f; }

// Zero samples for a pause of `seconds`, the product taken in f32 and truncated.
std::size_t silence_samples(float seconds) { return static_cast<std::size_t>(seconds * 48000.0f); }

// Detection's lines for one speaker, in the order they come.
void print_detection(bool is_remote, float peak, float average,
                     const std::vector<std::pair<std::int32_t, std::string>>& errors, std::int32_t speech_frames,
                     std::int32_t count, std::size_t segments) {
  const char* speaker = is_remote ? "Remote" : "User";
  fmt::print("  Running VAD for {} speaker...\n", speaker);
  fmt::print("  Audio levels - max: {}, avg: {}\n", fixed(peak, 4), fixed(average, 4));
  for (const auto& error : errors) fmt::print(stderr, "  VAD prediction error: {}\n", error.second);
  // With no frames at all the share is given as 0 rather than 0 / 0. Frames that failed count in
  // the total but not as speech.
  const float percent = count > 0 ? static_cast<float>(speech_frames) / static_cast<float>(count) * 100.0f : 0.0f;
  fmt::print("  VAD detected {}% speech ({}/{} chunks)\n", fixed(percent, 1), speech_frames, count);
  fmt::print("  Found {} speech segments for {}\n", segments, speaker);
}

// The layout merge_segments gives segments already shifted and sorted by start.
template <class Segment>
std::vector<ChunkLayout> plan_chunks(const std::vector<Segment>& all) {
  std::vector<ChunkLayout> plans;
  if (all.empty()) return plans;
  // The first chunk keeps its segment's own start; later ones start at the end of the chunk before
  // them.
  plans.push_back({all[0].start_time, all[0].end_time, all[0].is_remote, {{0, 0}}});
  // Starts a new chunk with segment i's speech right where the last one ended.
  auto restart = [&](std::size_t i) {
    // Read before push_back, and from the chunk's final end, so a pause added after that chunk
    // must already be in its end_time.
    const float start = plans.back().end_time;
    plans.push_back({start, start + (all[i].end_time - all[i].start_time), all[i].is_remote, {{i, 0}}});
  };
  for (std::size_t i = 1; i < all.size(); ++i) {
    const Segment& s = all[i];
    ChunkLayout& current = plans.back();
    // A change of speaker puts one second, 48000 zeros, after the old chunk, whatever the real gap
    // was. User 0 to 2 and remote 2.5 to 4 become chunks 0 to 3 and 3 to 4.5. restart may
    // reallocate plans and leave `current` dangling, hence the continue straight after it.
    if (s.is_remote != current.is_remote) {
      current.silence_after = 48000;
      current.end_time += 1.0f;
      restart(i);
      continue;
    }
    const float gap = s.start_time - current.end_time;
    // A pause above the limit is not kept: the next chunk starts right where this one ends, with
    // no silence between them.
    if (gap > kMaxPauseInChunk) {
      restart(i);
      continue;
    }
    std::size_t silence = 0;
    // An overlap adds no silence and cuts nothing: a chunk ending at 5.0 joined by a segment from
    // 4.5 to 6.0 ends at 6.5. The test also keeps negative values from silence_samples, where
    // conversion to an unsigned type would be undefined.
    if (gap > 0.0f) {
      silence = silence_samples(gap);
      current.end_time += gap;
    }
    current.pieces.push_back({i, silence});
    current.end_time += s.end_time - s.start_time;
  }
  return plans;
}

template <class Segment>
void stable_sort_by_start(std::vector<Segment>& segments) {
  // Stable, so segments with equal starts keep their input order; both callers put the user's
  // before the remote ones.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const Segment& a, const Segment& b) { return a.start_time < b.start_time; });
}

// In samples, not bytes: 65536 of them are 128 KiB as 16-bit values and 256 KiB as floats.
constexpr std::size_t kCopyBlock = std::size_t{1} << 16;

// `n` zeros, a block at a time.
void put_zeros(std::size_t n, const std::function<void(std::span<const float>)>& put) {
  // One block of zeros serves all calls: 100000 zeros go out as 65536 and then 34464, and for n =
  // 0 `put` is not called.
  static const std::vector<float> zeros(kCopyBlock, 0.0f);
  while (n > 0) {
    const std::size_t k = std::min(n, kCopyBlock);
    put(std::span<const float>(zeros.data(), k));
    n -= k;
  }
}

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
    // Summed in f32 in input order. Float addition depends on order, so SpeechCollector::take must
    // add the same way to print the same average.
    sum += std::abs(s);
  }
  out.average = sum / static_cast<float>(samples.size());

  // Rounded up, because a last partial frame is classified too.
  out.speech.reserve((samples.size() + kVadFrame - 1) / kVadFrame);
  std::array<std::int16_t, kVadFrame> frame{};
  for (std::size_t at = 0; at < samples.size(); at += kVadFrame) {
    const std::size_t real = std::min(kVadFrame, samples.size() - at);
    for (std::size_t i = 0; i < real; ++i) frame[i] = audio::float_to_i16(samples[at + i]);
    // The array is reused, so a short last frame would otherwise end with samples of the frame
    // before it.
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(real), frame.end(), std::int16_t{0});

    auto verdict = detector.classify(frame);
    if (verdict == VoiceDetector::Verdict::Error) {
      // The size of `speech` before the push is the number of the current frame. The failed frame
      // then counts as no speech, which also closes a segment open at that point.
      out.errors.emplace_back(static_cast<std::int32_t>(out.speech.size()), detector.last_error());
      verdict = VoiceDetector::Verdict::NoSpeech;
    }
    out.speech.push_back(verdict == VoiceDetector::Verdict::Speech ? 1 : 0);
  }
  return out;
}

// `frames` must come from these same samples, since frame k is taken to start at sample k *
// kVadFrame.
std::vector<SpeechSegment> speech_segments_of_frames(std::span<const float> samples, const SpeechFrames& frames,
                                                     bool is_remote) {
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
  const auto count = static_cast<std::int32_t>(frames.speech.size());
  for (std::int32_t k = 0; k < count; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) * kVadFrame;
    if (frames.speech[static_cast<std::size_t>(k)]) {
      ++speech_frames;
      if (!is_open) {
        is_open = true;
        open_from = at;
        open_start = frame_time(k);
      }
    } else {
      // The silent frame is left out: speech in frames 10 to 12 is emitted at frame 13, covering
      // 0.30 to 0.39 s and the samples from 10 * kVadFrame up to 13 * kVadFrame.
      if (is_open) emit(at, frame_time(k));
      is_open = false;
    }
  }
  // A segment running to the end ends with the recording (only real samples in it).
  if (is_open) emit(samples.size(), static_cast<float>(samples.size()) / 48000.0f);
  print_detection(is_remote, frames.peak, frames.average, frames.errors, speech_frames, count, segments.size());
  return segments;
}

SpeechStore::SpeechStore(const std::string& folder) {
  // O_TMPFILE makes a file without a name in the folder, so there is nothing to delete later: its
  // space is given back when the last descriptor closes.
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // Another file system, or no such folder: the system's temporary folder.
    std::FILE* f = std::tmpfile();
    if (f != nullptr) {
      // Duplicated before fclose, which closes the stream's own descriptor; the copy keeps the
      // already nameless file alive.
      fd_ = ::fcntl(::fileno(f), F_DUPFD_CLOEXEC, 0);
      std::fclose(f);
    }
  }
  if (fd_ < 0)
    throw std::runtime_error(fmt::format("Failed to create a temporary file: {}", std::strerror(errno)));
  buffer_.reserve(kCopyBlock);
}

SpeechStore::~SpeechStore() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor closes nothing and the file has one owner.
SpeechStore::SpeechStore(SpeechStore&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), flushed_(other.flushed_), buffer_(std::move(other.buffer_)) {}

void SpeechStore::append(std::span<const std::int16_t> samples) {
  while (!samples.empty()) {
    // The buffer is flushed as soon as it fills, so there is room for at least one sample here and
    // the loop moves on. Between calls the buffer holds less than a full block.
    const std::size_t n = std::min(samples.size(), kCopyBlock - buffer_.size());
    buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
    samples = samples.subspan(n);
    if (buffer_.size() == kCopyBlock) flush();
  }
}

void SpeechStore::flush() {
  if (const int err = io::write_all_at(fd_, buffer_.data(), buffer_.size() * sizeof(std::int16_t),
                                       flushed_ * sizeof(std::int16_t)))
    throw std::runtime_error(fmt::format("Failed to write to a temporary file: {}", std::strerror(err)));
  // Advanced only after the write succeeded: a failed flush keeps both the samples and the offset,
  // so another try writes to the same place.
  flushed_ += buffer_.size();
  buffer_.clear();
}

void SpeechStore::read(std::uint64_t from, std::span<std::int16_t> out) {
  // Reads go to the file alone, so samples still in the buffer must be written out first.
  if (!buffer_.empty()) flush();
  if (from + out.size() > flushed_) throw std::runtime_error("Read past the end of a temporary file");
  if (const int err = io::read_exactly_at(fd_, out.data(), out.size() * sizeof(std::int16_t), from * sizeof(std::int16_t)))
    throw std::runtime_error(fmt::format("Failed to read a temporary file: {}",
                                         err == io::kShortRead ? "unexpected end" : std::strerror(err)));
}

void SpeechStore::clear() {
  buffer_.clear();
  // Writes are placed by flushed_, not by the descriptor's file position, so setting it to zero is
  // enough to start again at the beginning.
  flushed_ = 0;
  if (::ftruncate(fd_, 0) != 0)
    throw std::runtime_error(fmt::format("Failed to empty a temporary file: {}", std::strerror(errno)));
}

SpeechCollector::SpeechCollector(SpeechStore& store, bool is_remote)
    : SpeechCollector(store, is_remote, [] { return std::make_unique<WebRtcVoiceDetector>(kVadRate); }) {}

// The detector is built through the stored factory, as the parameter has been moved from by then;
// make_detector_ must therefore be declared before detector_.
SpeechCollector::SpeechCollector(SpeechStore& store, bool is_remote, DetectorFactory make_detector)
    : store_(store), is_remote_(is_remote), make_detector_(std::move(make_detector)), detector_(make_detector_()) {}

void SpeechCollector::take(std::span<const float> samples) {
  // The levels over every sample in order, as classify_speech_frames sums them.
  for (float s : samples) {
    peak_ = std::max(peak_, std::abs(s));
    sum_ += std::abs(s);
  }
  total_ += samples.size();
  // A partial frame stays in frame_ with its length in filled_ until the next call, so the size of
  // the blocks has no effect on the frames.
  for (float s : samples) {
    frame_[filled_++] = audio::float_to_i16(s);
    if (filled_ == kVadFrame) {
      classify_frame(kVadFrame);
      filled_ = 0;
    }
  }
}

// `real` is below kVadFrame only for the last frame, from finish. Only speech is stored, back to
// back, so a segment is a position and a length in the store; nothing else may append to that
// store meanwhile.
void SpeechCollector::classify_frame(std::size_t real) {
  std::fill(frame_.begin() + static_cast<std::ptrdiff_t>(real), frame_.end(), std::int16_t{0});
  auto verdict = detector_->classify(frame_);
  if (verdict == VoiceDetector::Verdict::Error) {
    errors_.emplace_back(frames_, detector_->last_error());
    verdict = VoiceDetector::Verdict::NoSpeech;
  }
  if (verdict == VoiceDetector::Verdict::Speech) {
    ++speech_frames_;
    if (!open_) {
      open_ = true;
      // Taken before the append below, so it points at the segment's first sample.
      open_from_ = store_.size();
      open_start_ = frame_time(frames_);
    }
    store_.append(std::span<const std::int16_t>(frame_.data(), real));
  } else if (open_) {
    // frames_ is raised only at the end, so this time is the start of the silent frame, the same
    // end the in-memory route gives.
    segments_.push_back({open_start_, frame_time(frames_), is_remote_, open_from_, store_.size() - open_from_});
    open_ = false;
  }
  ++frames_;
}

void SpeechCollector::finish() {
  // Classifies the remaining samples, padded with zeros, before an open segment is closed, since
  // they may extend it or end it.
  if (filled_ > 0) classify_frame(filled_);
  filled_ = 0;
  // A segment running to the end ends with the recording (only real samples in it).
  if (open_)
    segments_.push_back({open_start_, static_cast<float>(total_) / 48000.0f, is_remote_, open_from_,
                         store_.size() - open_from_});
  open_ = false;
}

// Empties the store as well, so segments taken from this collector earlier no longer have samples
// behind them. A new detector carries nothing over from the first pass.
void SpeechCollector::restart() {
  store_.clear();
  detector_ = make_detector_();
  filled_ = 0;
  total_ = 0;
  peak_ = sum_ = 0.0f;
  frames_ = speech_frames_ = 0;
  errors_.clear();
  open_ = false;
  segments_.clear();
}

// Meant for after finish: before it, a partial frame and a segment still open are missing from the
// counts.
void SpeechCollector::print() const {
  print_detection(is_remote_, peak_, sum_ / static_cast<float>(total_), errors_, speech_frames_, frames_,
                  segments_.size());
}

std::vector<SpeechSegment> detect_speech_segments(std::span<const float> samples, bool is_remote,
                                                  std::uint32_t sample_rate, VoiceDetector& detector) {
  // Checked before any sample is read, because frame lengths and times assume this rate. The
  // speaker line is printed first, so the failure still appears under a heading.
  if (sample_rate != kVadRate) {
    fmt::print("  Running VAD for {} speaker...\n", is_remote ? "Remote" : "User");
    throw std::runtime_error(fmt::format("VAD requires 48kHz audio, got {}Hz", sample_rate));
  }
  return speech_segments_of_frames(samples, classify_speech_frames(samples, detector), is_remote);
}

void sort_segments_by_start(std::vector<SpeechSegment>& segments) { stable_sort_by_start(segments); }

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
  const std::vector<ChunkLayout> plans = plan_chunks(all);
  std::vector<SpeechSegment> chunks;
  chunks.reserve(plans.size());
  for (const ChunkLayout& plan : plans) {
    // The exact final size, trailing pause included, so the buffer is reserved once and does not
    // grow while it is filled.
    std::size_t total = plan.silence_after;
    for (const ChunkPiece& p : plan.pieces) total += p.silence_before + all[p.segment].samples.size();
    std::vector<float> samples;
    samples.reserve(total);
    for (const ChunkPiece& p : plan.pieces) {
      samples.resize(samples.size() + p.silence_before, 0.0f);
      // Each segment belongs to exactly one piece of one chunk, so its samples can be freed once
      // copied. This keeps the speech from being held twice over.
      auto& speech = all[p.segment].samples;
      samples.insert(samples.end(), speech.begin(), speech.end());
      speech = std::vector<float>();  // frees the segment's copy (assigning {} would keep it)
    }
    // Adds the pause after the chunk, the only part of `total` not yet filled.
    samples.resize(total, 0.0f);
    chunks.push_back({std::move(samples), plan.start_time, plan.end_time, plan.is_remote});
  }
  return chunks;
}

// Unlike merge_segments this takes no offsets, so the times must already be on the common
// timeline. The stores are held by reference.
StoredChunks::StoredChunks(std::vector<StoredSegment> user_segments, SpeechStore& user_store,
                           std::vector<StoredSegment> remote_segments, SpeechStore& remote_store)
    : segments_(std::move(user_segments)), user_store_(user_store), remote_store_(remote_store) {
  segments_.insert(segments_.end(), remote_segments.begin(), remote_segments.end());
  stable_sort_by_start(segments_);
  plans_ = plan_chunks(segments_);
}

// `put` gets the chunk in order, in blocks of at most kCopyBlock. The speech buffers are reused,
// so a span is good only during its call. The index is not checked.
void StoredChunks::samples(std::size_t i, const std::function<void(std::span<const float>)>& put) const {
  const ChunkLayout& plan = plans_[i];
  std::vector<std::int16_t> stored(kCopyBlock);
  std::vector<float> block(kCopyBlock);
  for (const ChunkPiece& p : plan.pieces) {
    put_zeros(p.silence_before, put);
    const StoredSegment& segment = segments_[p.segment];
    SpeechStore& store = segment.is_remote ? remote_store_ : user_store_;
    for (std::uint64_t done = 0; done < segment.length;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyBlock, segment.length - done));
      store.read(segment.from + done, std::span<std::int16_t>(stored.data(), n));
      for (std::size_t k = 0; k < n; ++k) block[k] = static_cast<float>(stored[k]) / 32767.0f;
      put(std::span<const float>(block.data(), n));
      done += n;
    }
  }
  put_zeros(plan.silence_after, put);
}

void write_segments_wav(const std::vector<SpeechSegment>& chunks, const std::string& output_path) {
  write_merged_wav(ChunksInMemory(chunks), output_path);
}

void write_merged_wav(const MergedChunks& chunks, const std::string& output_path) {
  std::optional<audio::WavWriter> writer;
  // Creating, writing and finalizing have a try block each, so the error text names the stage that
  // failed. An error from reading a SpeechStore is no WavError and passes through with its own
  // text.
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
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // Fills the time before a chunk: a first chunk at 2.5 s gets 120000 zeros. Chunks laid out
      // by plan_chunks start at the end of the one before, so later ones get none.
      const float lead = chunks.start_time(i) - previous_end;
      if (lead > 0.0f) {
        const std::size_t zeros = silence_samples(lead);
        writer->write_silence(zeros);
        count += zeros;
      }
      chunks.samples(i, [&](std::span<const float> samples) {
        writer->write(samples);
        count += samples.size();
      });
      previous_end = chunks.end_time(i);
    }
  } catch (const audio::WavError& e) {
    throw std::runtime_error(fmt::format("Failed to write sample: {}", e.what()));
  }
  try {
    writer->finalize();
  } catch (const audio::WavError& e) {
    throw std::runtime_error(fmt::format("Failed to finalize WAV file: {}", e.what()));
  }
  // The count includes the silence, so 144000 samples are shown as 3.0 s even if part of them is
  // pauses.
  fmt::print("  Total duration: {}s ({} samples @ 48kHz mono)\n", fixed(static_cast<double>(count) / 48000.0, 1),
             count);
}

}  // namespace harkwell

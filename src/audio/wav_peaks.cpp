#include "src/audio/wav_peaks.h"

#include "platform/io/fd.h"
#include "src/audio/wav_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace harkwell::audio {
namespace {

bool read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  return io::read_exactly_at(fd, out, size, offset) == 0;
}

// Where the data chunk's samples begin; the reader has checked the layout already.
std::uint64_t data_offset(int file) {
  std::uint64_t pos = 12;
  while (true) {
    std::uint8_t chunk[8];
    if (!read_at(file, chunk, 8, pos)) throw WavError("no data chunk");
    pos += 8;
    if (std::memcmp(chunk, "data", 4) == 0) return pos;
    const std::uint64_t size = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (std::uint64_t{chunk[7]} << 24);
    pos += size + (size & 1);
  }
}

// The largest magnitude of n samples, eight at a time in vector registers: a three-hour
// recording is half a billion samples.
float peak_of(const std::int16_t* s, std::size_t n) {
  using Lanes = std::int16_t __attribute__((vector_size(16)));
  constexpr std::size_t kLanes = sizeof(Lanes) / sizeof(std::int16_t);
  Lanes hi = {};
  Lanes lo = {};
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes v;
    std::memcpy(&v, s + i, sizeof v);
    hi = v > hi ? v : hi;
    lo = v < lo ? v : lo;
  }
  int top = 0;
  for (std::size_t k = 0; k < kLanes; ++k) top = std::max({top, int{hi[k]}, -int{lo[k]}});
  for (; i < n; ++i) top = std::max(top, std::abs(int{s[i]}));
  return static_cast<float>(top) / 32768.0f;
}

// Not-a-number counts as silence, anything beyond full scale as full scale.
float peak_of(const float* s, std::size_t n) {
  float peak = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = std::fabs(s[i]);
    peak = v > peak ? v : peak;
  }
  return std::min(peak, 1.0f);
}

// The peaks of `spans` over `frames`: span s covers frames [s * frames / spans,
// (s + 1) * frames / spans). Reads the data chunk in blocks.
template <typename Sample>
void read_spans(int file, std::uint64_t channels, std::uint64_t frames,
                std::uint64_t spans, float* peaks) {
  const std::uint64_t data_at = data_offset(file);
  constexpr std::size_t kBlockSamples = 1 << 18;  // 512 KiB of 16-bit samples
  const std::uint64_t block_frames = std::max<std::uint64_t>(1, kBlockSamples / channels);
  std::vector<Sample> block(block_frames * channels);
  std::uint64_t frame = 0;
  std::uint64_t span = 0;
  float peak = 0;
  while (frame < frames) {
    const std::uint64_t n = std::min(block_frames, frames - frame);
    if (!read_at(file, block.data(), n * channels * sizeof(Sample), data_at + frame * channels * sizeof(Sample)))
      throw WavError("short read of the recording");
    std::uint64_t at = 0;  // frames of the block taken
    while (at < n) {
      const std::uint64_t span_end = (span + 1) * frames / spans;
      const std::uint64_t take = std::min(n - at, span_end - (frame + at));
      peak = std::max(peak, peak_of(block.data() + at * channels, take * channels));
      at += take;
      if (frame + at == span_end) {
        peaks[span] = peak;
        peak = 0;
        ++span;
      }
    }
    frame += n;
  }
}

}  // namespace

WavPeaks read_wav_peaks(const std::filesystem::path& path, std::size_t count) {
  // A recording is ours: never read through a link, never waited on as a FIFO.
  const io::Fd file = io::open_regular(path.c_str(), O_RDONLY, io::Links::Refuse);
  if (file.fd < 0) throw WavError("cannot open " + path.string());
  return read_wav_peaks(file.fd, count);
}

WavPeaks read_wav_peaks(int fd, std::size_t count) {
  WavReader reader = WavReader::open(fd);
  const WavSpec spec = reader.spec();
  const bool is_float = spec.sample_format == SampleFormat::Float;
  if (!(is_float && spec.bits_per_sample == 32) && !(!is_float && spec.bits_per_sample == 16))
    throw WavError("peaks are read from 16-bit integer or 32-bit float samples only");
  const std::uint64_t channels = spec.channels;
  const std::uint64_t frames = reader.sample_count() / channels;

  WavPeaks result;
  result.duration = static_cast<double>(frames) / spec.sample_rate;
  const std::uint64_t spans = std::min<std::uint64_t>(count, frames);
  if (spans == 0) return result;
  result.peaks.assign(spans, 0.0f);
  if (is_float)
    read_spans<float>(fd, channels, frames, spans, result.peaks.data());
  else
    read_spans<std::int16_t>(fd, channels, frames, spans, result.peaks.data());
  return result;
}

}  // namespace harkwell::audio

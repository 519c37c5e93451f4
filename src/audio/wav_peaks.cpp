#include "src/audio/wav_peaks.h"

#include "src/audio/wav_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace harkwell::audio {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Where the data chunk's samples begin; the reader has checked the layout already.
std::uint64_t data_offset(std::FILE* f) {
  std::uint64_t pos = 12;
  while (true) {
    std::uint8_t chunk[8];
    if (fseeko(f, static_cast<off_t>(pos), SEEK_SET) != 0 || std::fread(chunk, 1, 8, f) != 8)
      throw WavError("no data chunk");
    pos += 8;
    if (std::memcmp(chunk, "data", 4) == 0) return pos;
    const std::uint64_t size = chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (std::uint64_t{chunk[7]} << 24);
    pos += size + (size & 1);
  }
}

}  // namespace

WavPeaks read_wav_peaks(const std::filesystem::path& path, std::size_t count) {
  WavReader reader = WavReader::open(path);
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

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw WavError("cannot open " + path.string());
  if (fseeko(file.get(), static_cast<off_t>(data_offset(file.get())), SEEK_SET) != 0)
    throw WavError("cannot seek in " + path.string());

  const std::size_t width = spec.bits_per_sample / 8;
  constexpr std::size_t kBlockFrames = 1 << 16;
  std::vector<unsigned char> block(kBlockFrames * channels * width);
  std::uint64_t frame = 0;
  std::uint64_t span = 0;
  // Span s covers frames [s * frames / spans, (s + 1) * frames / spans).
  std::uint64_t span_end = frames / spans;
  float peak = 0;
  while (frame < frames) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockFrames, frames - frame));
    if (std::fread(block.data(), channels * width, n, file.get()) != n) throw WavError("short read of " + path.string());
    for (std::size_t i = 0; i < n; ++i, ++frame) {
      if (frame == span_end) {
        result.peaks[span] = peak;
        peak = 0;
        ++span;
        span_end = (span + 1) * frames / spans;
      }
      const unsigned char* at = block.data() + i * channels * width;
      for (std::uint64_t c = 0; c < channels; ++c, at += width) {
        float v;
        if (is_float) {
          std::memcpy(&v, at, 4);
          v = std::fabs(v);
          if (!(v <= 1.0f)) v = std::isnan(v) ? 0.0f : 1.0f;
        } else {
          std::int16_t s;
          std::memcpy(&s, at, 2);
          v = static_cast<float>(s < 0 ? -static_cast<int>(s) : s) / 32768.0f;
        }
        peak = std::max(peak, v);
      }
    }
  }
  result.peaks[span] = peak;
  return result;
}

}  // namespace harkwell::audio

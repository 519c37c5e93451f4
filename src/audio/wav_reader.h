// Reading RIFF/WAVE files: PCM integer (8, 16, 24, 32 bits), 32-bit IEEE float, and
// both as WAVE_FORMAT_EXTENSIBLE.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace harkwell::audio {

struct WavError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class SampleFormat { Float, Int };

struct WavSpec {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  std::uint16_t bits_per_sample = 16;
  SampleFormat sample_format = SampleFormat::Int;
};

// "Float" or "Int".
const char* to_string(SampleFormat format);

class WavReader {
 public:
  // Parses the header; throws WavError. When opening, seeking or reading fails the text is
  // the system's, "<reason> (os error N)", and a later try may succeed; any other text says
  // what the file is (not a WAV file we can read), which no later try changes. The UI tells
  // the two apart by that ending.
  // A link, a FIFO or anything but a regular file at the path is refused without waiting.
  static WavReader open(const std::filesystem::path& path);
  // The same from an open descriptor, read from its start through a copy of it (the
  // caller keeps its own).
  static WavReader open(int fd);

  const WavSpec& spec() const { return spec_; }
  // Interleaved samples available (whole frames only).
  std::uint64_t sample_count() const { return frames_ * spec_.channels; }

  // Every sample as a 32-bit float. Floats are taken as they are; 16-bit integers are
  // divided by int16_divisor (the callers differ: 32767 or 32768); every other integer
  // width is brought to [-1, 1) by its own full scale (8-bit files are unsigned, 128 = 0).
  // Throws WavError when the file cannot be read.
  std::vector<float> read_f32(float int16_divisor);
  // The next samples (converted as by read_f32) into `out`, from the first one on; returns
  // how many were written, fewer than out.size() only at the end. Throws WavError. Reuses
  // one conversion buffer, so a recording can be streamed through a small buffer.
  std::size_t read(std::span<float> out, float int16_divisor);

 private:
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  WavReader() = default;
  void parse_header();

  std::unique_ptr<std::FILE, FileCloser> file_;
  WavSpec spec_;
  std::uint64_t data_offset_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t next_ = 0;  // samples handed out so far
  bool positioned_ = false;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace harkwell::audio

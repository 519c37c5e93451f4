// A streaming 16-bit PCM WAV writer with the plain 44-byte header (a 16-byte "fmt "
// chunk, then "data"), through an 8 KiB buffer; finalize() fills in the sizes and only then
// puts the file at its path, so a file that was not finished is never seen there. Float
// files are written by WavFloatWriter.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "platform/io/replacement.h"
#include "src/audio/wav_reader.h"

namespace harkwell::audio {

// Float sample to 16 bits: clamp to [-1, 1], times 32767, truncated toward zero.
inline std::int16_t float_to_i16(float v) {
  if (!(v >= -1.0f)) v = v != v ? 0.0f : -1.0f;  // NaN becomes silence
  if (v > 1.0f) v = 1.0f;
  return static_cast<std::int16_t>(v * 32767.0f);
}

class WavWriter {
 public:
  // Starts the file, header first, as a new unnamed file in the path's folder: what is at the
  // path stays until finalize(). A link, a FIFO or anything but a regular file at the path is
  // refused. Throws WavError with the system's text.
  static WavWriter create(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels);

  WavWriter(WavWriter&&) noexcept = default;
  WavWriter& operator=(WavWriter&&) noexcept = default;
  ~WavWriter();

  // Each sample converted with float_to_i16. Throws WavError when the bytes cannot be
  // written.
  void write(std::span<const float> samples);
  void write_silence(std::uint64_t count);
  // Writes what is buffered and the header's sizes, then puts the file at the path, replacing
  // what was there. Throws WavError; a writer that fails, or is dropped unfinished, leaves
  // nothing of its own behind.
  void finalize();

 private:
  WavWriter() = default;
  void flush_buffer();
  void put(const std::uint8_t* data, std::size_t n);
  int fd() const { return file_ ? file_->fd() : -1; }

  std::unique_ptr<io::Replacement> file_;  // closed once finalized
  WavSpec spec_;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::uint64_t data_bytes_ = 0;
};

}  // namespace harkwell::audio

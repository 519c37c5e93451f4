#pragma once
// Streaming writer of 32-bit float WAV files in the extensible layout (68-byte header).
// Bytes pass through an 8,192-byte buffer; the two size fields are written only when the
// writer is finalized, so a file whose writer never finishes keeps zeros there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

namespace harkwell::audio {

struct WavFloatFormat {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 1;
  std::uint16_t bits_per_sample = 32;
};

class WavWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class WavFloatWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  static constexpr std::size_t kHeaderSize = 68;

  // Creates (or truncates) the file and puts the header into the buffer. Throws WavWriteError.
  static WavFloatWriter create(const std::string& path, WavFloatFormat format = {});

  WavFloatWriter(WavFloatWriter&& other) noexcept;
  WavFloatWriter& operator=(WavFloatWriter&& other) noexcept;
  WavFloatWriter(const WavFloatWriter&) = delete;
  WavFloatWriter& operator=(const WavFloatWriter&) = delete;
  // A writer dropped without finalize() still writes its size fields (errors ignored).
  ~WavFloatWriter();

  void write_sample(float sample);
  void write_samples(std::span<const float> samples);
  // Appends whole groups of 4 bytes (little-endian floats) unchanged; a trailing 1-3 bytes
  // are ignored. Returns the number of samples appended. On a failed disk write throws;
  // the samples taken before the failure stay counted.
  std::size_t append_le_bytes(std::span<const std::uint8_t> bytes);

  // Flushes, writes RIFF size (data + 60) and data size, closes. Throws WavWriteError; the
  // writer is closed either way.
  void finalize();
  // Closes the file without writing anything more: used when another writer has taken over
  // the same file and our buffered bytes or sizes would corrupt it.
  void abandon() noexcept;

  std::uint32_t data_bytes() const { return data_bytes_; }
  bool finalized() const { return finalized_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  explicit WavFloatWriter(int fd);
  void put(const std::uint8_t* data, std::size_t n);
  void flush_buffer();
  void write_sizes();
  void reserve_data(std::size_t n);
  void close_quietly() noexcept;

  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kBufferSize bytes
  std::size_t used_ = 0;
  std::uint32_t data_bytes_ = 0;
  bool finalized_ = false;
};

// The 68-byte header as written at creation (both size fields 0).
std::array<std::uint8_t, WavFloatWriter::kHeaderSize> float_wav_header(WavFloatFormat format);

}  // namespace harkwell::audio

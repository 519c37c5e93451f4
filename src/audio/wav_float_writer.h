#pragma once
// Streaming writer of 32-bit float WAV files in the extensible layout (68-byte header).
// Bytes pass through an 8,192-byte buffer; the two size fields are written only when the
// writer is finalized, so a file whose writer never finishes keeps zeros there.
//
// A failed disk write (a full disk) takes back the failing call: the file and the count are
// as before that call, and later calls go on from there. Finalizing writes the sizes of what
// really is on disk, and fails if buffered samples could not be written.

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
  // A link, a FIFO or anything but a regular file at the path is refused without waiting.
  static WavFloatWriter create(const std::string& path, WavFloatFormat format = {});
  // The same for a file that must not exist yet (whatever lies at the name is refused).
  static WavFloatWriter create_new(const std::string& path, WavFloatFormat format = {});

  WavFloatWriter(WavFloatWriter&& other) noexcept;
  WavFloatWriter& operator=(WavFloatWriter&& other) noexcept;
  WavFloatWriter(const WavFloatWriter&) = delete;
  WavFloatWriter& operator=(const WavFloatWriter&) = delete;
  // A writer dropped without finalize() still writes its size fields (errors ignored).
  ~WavFloatWriter();

  void write_sample(float sample);
  void write_samples(std::span<const float> samples);
  // Appends whole groups of 4 bytes (little-endian floats) unchanged; a trailing 1-3 bytes
  // are ignored. Returns the number of samples appended. On a failed disk write throws, and
  // none of this call's samples stay (should the file refuse to shrink back, the whole
  // samples that reached it stay, counted, and the error text says how many).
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
  static WavFloatWriter start(const std::string& path, WavFloatFormat format, int how);
  explicit WavFloatWriter(int fd);
  void put(const std::uint8_t* data, std::size_t n);
  void flush_buffer();
  void write_sizes();
  void reserve_data(std::size_t n);
  void take_back(std::uint64_t length, std::uint32_t data_bytes, std::string& note);
  void settle_on_disk() noexcept;
  // The sizes of what is on disk written if they can be, then the file closed; never throws.
  void close_with_sizes() noexcept;
  void close_quietly() noexcept;

  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buffer_;  // kBufferSize bytes
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;  // bytes on disk (the file's length: it is written in order)
  std::uint32_t data_bytes_ = 0;
  bool finalized_ = false;
};

// Tests only: the write(2) every writer uses from now on (nullptr: the real one).
using WriteFunction = long (*)(int fd, const void* data, std::size_t n);
void set_write_function_for_testing(WriteFunction write);
// What every writer writes with: write(2), or the function a test has set.
long write_to_file(int fd, const void* data, std::size_t n);

// The 68-byte header as written at creation (both size fields 0).
std::array<std::uint8_t, WavFloatWriter::kHeaderSize> float_wav_header(WavFloatFormat format);

}  // namespace harkwell::audio

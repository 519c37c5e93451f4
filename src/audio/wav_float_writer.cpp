/*
 * Streams 32-bit float samples into a WAV file whose length is unknown until the end. The header
 * goes first with zero sizes, samples collect in a buffer flushed when full, and finalize() or the
 * destructor patches the two size fields in place. written_ counts flushed bytes, used_ buffered
 * ones, and data_bytes_ the sample bytes in both, so written_ + used_ is the file's logical
 * length. After a failed flush, take_back() undoes one append call, while settle_on_disk() gives
 * up the buffer before closing. An fd_ of -1 marks a writer that is closed or moved from.
 */
#include "src/audio/wav_float_writer.h"

#include "platform/io/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

namespace harkwell::audio {
namespace {

// The RIFF size is data + 60 and must still fit its u32 field.
constexpr std::uint64_t kMaxDataBytes = std::numeric_limits<std::uint32_t>::max() - 60;

void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string errno_text(int err) { return std::strerror(err); }

long real_write(int fd, const void* data, std::size_t n) { return ::write(fd, data, n); }
// Shared by all writers and not synchronised. Buffer flushes go through it, but the size patches
// in write_sizes() do not.
WriteFunction write_function = &real_write;

}  // namespace

void set_write_function_for_testing(WriteFunction write) { write_function = write ? write : &real_write; }

long write_to_file(int fd, const void* data, std::size_t n) { return write_function(fd, data, n); }

std::array<std::uint8_t, WavFloatWriter::kHeaderSize> float_wav_header(WavFloatFormat f) {
  std::array<std::uint8_t, WavFloatWriter::kHeaderSize> h{};
  // Stereo gives 2 * 32 / 8 = 8 bytes per frame, so at 48000 Hz the byte rate below is 384000.
  const std::uint16_t block_align = static_cast<std::uint16_t>(f.channels * f.bits_per_sample / 8);
  std::memcpy(&h[0], "RIFF", 4);
  put_u32(&h[4], 0);  // sizes are written at finalize
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 40);
  put_u16(&h[20], 0xFFFE);
  put_u16(&h[22], f.channels);
  put_u32(&h[24], f.sample_rate);
  put_u32(&h[28], f.sample_rate * block_align);
  put_u16(&h[32], block_align);
  put_u16(&h[34], f.bits_per_sample);
  put_u16(&h[36], 22);
  put_u16(&h[38], f.bits_per_sample);
  // One bit per channel from front left on.
  const std::uint32_t mask = f.channels >= 32 ? 0xFFFFFFFFu : (1u << f.channels) - 1u;
  // Two channels give (1 << 2) - 1 = 3. Shifting a 32-bit value by 32 or more is undefined, hence
  // the separate all-ones case.
  put_u32(&h[40], mask);
  static constexpr std::uint8_t kIeeeFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                      0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::memcpy(&h[44], kIeeeFloatGuid, 16);
  std::memcpy(&h[60], "data", 4);
  put_u32(&h[64], 0);
  return h;
}

WavFloatWriter WavFloatWriter::create(const std::string& path, WavFloatFormat format) {
  return start(path, format, O_TRUNC);
}

WavFloatWriter WavFloatWriter::create_new(const std::string& path, WavFloatFormat format) {
  // With O_CREAT, O_EXCL makes the open fail when the path already exists, where create() would
  // empty the file.
  return start(path, format, O_EXCL);
}

WavFloatWriter WavFloatWriter::start(const std::string& path, WavFloatFormat format, int how) {
  if (format.channels == 0 || format.bits_per_sample != 32)
    throw WavWriteError("unsupported WAV format: only 32-bit float with at least one channel");
  io::Fd file = io::open_regular(path.c_str(), O_WRONLY | O_CREAT | how, io::Links::Refuse, AT_FDCWD, 0666);
  if (file.fd < 0) throw WavWriteError(errno_text(errno));
  // The writer owns the descriptor from here, so a throw from put() still closes it through the
  // destructor.
  WavFloatWriter w(file.release());
  auto header = float_wav_header(format);
  w.put(header.data(), header.size());
  return w;
}

WavFloatWriter::WavFloatWriter(int fd)
    : fd_(fd), buffer_(new std::uint8_t[kBufferSize]) {}

WavFloatWriter::WavFloatWriter(WavFloatWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      used_(std::exchange(o.used_, 0)),
      written_(std::exchange(o.written_, 0)),
      data_bytes_(std::exchange(o.data_bytes_, 0)),
      finalized_(std::exchange(o.finalized_, false)) {}

WavFloatWriter& WavFloatWriter::operator=(WavFloatWriter&& o) noexcept {
  if (this != &o) {
    // The self-check matters here: without it, a self-move would close the file still in use.
    WavFloatWriter old(std::move(*this));  // finishes our current file as a drop would
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    used_ = std::exchange(o.used_, 0);
    written_ = std::exchange(o.written_, 0);
    data_bytes_ = std::exchange(o.data_bytes_, 0);
    finalized_ = std::exchange(o.finalized_, false);
  }
  return *this;
}

WavFloatWriter::~WavFloatWriter() {
  if (fd_ < 0) return;
  // No exception may leave a destructor, so a failed last flush only shortens the file. Call
  // finalize() to learn of errors.
  try {
    flush_buffer();
  } catch (...) {
    settle_on_disk();
  }
  close_with_sizes();
}

// Buffers raw bytes without adding to data_bytes_, which is why the header goes through here and
// samples do not.
void WavFloatWriter::put(const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    std::size_t take = std::min(n, kBufferSize - used_);
    std::memcpy(buffer_.get() + used_, data, take);
    used_ += take;
    data += take;
    n -= take;
    if (used_ == kBufferSize) flush_buffer();
  }
}

// Whatever part of the buffer reached the disk leaves the buffer, also when the rest fails:
// it is never written twice.
void WavFloatWriter::flush_buffer() {
  if (fd_ < 0) throw WavWriteError("WAV writer is closed");
  std::size_t done = 0;
  int err = 0;
  while (done < used_) {
    const long w = write_function(fd_, buffer_.get() + done, used_ - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // A write that returns 0 sets no errno, so it is reported as a full disk instead of being
      // retried forever.
      err = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  written_ += done;
  // If 600 of 1000 bytes went out, written_ grows by 600 and the other 400 move to the front, so
  // the buffer still starts at file offset written_.
  if (done < used_) {
    std::memmove(buffer_.get(), buffer_.get() + done, used_ - done);
    used_ -= done;
    throw WavWriteError(errno_text(err));
  }
  used_ = 0;
}

// Back to a file of `length` bytes (counting what is still buffered) holding `data_bytes`.
void WavFloatWriter::take_back(std::uint64_t length, std::uint32_t data_bytes, std::string& note) {
  // None of the failed call's bytes reached the disk. With length 150 and written_ now 130, the
  // first 20 buffered bytes belong to earlier calls and stay.
  if (written_ <= length) {
    used_ = static_cast<std::size_t>(length - written_);  // earlier calls' bytes stay buffered
    data_bytes_ = data_bytes;
    return;
  }
  used_ = 0;
  // The descriptor's position must move back as well, or the next write would leave a gap after
  // the cut.
  if (::ftruncate(fd_, static_cast<off_t>(length)) == 0 &&
      ::lseek(fd_, static_cast<off_t>(length), SEEK_SET) == static_cast<off_t>(length)) {
    written_ = length;
    data_bytes_ = data_bytes;
    return;
  }
  // The file keeps what reached it: whole samples only, counted; the next write goes on from there.
  const std::uint64_t kept = (written_ - length) / 4 * 4;
  written_ = length + kept;
  ::lseek(fd_, static_cast<off_t>(written_), SEEK_SET);
  // If 10 bytes of the call got out, 8 are kept as 2 samples, and the next write starts over the
  // odd 2.
  data_bytes_ = data_bytes + static_cast<std::uint32_t>(kept);
  note = " (" + std::to_string(kept / 4) + " samples of this call were written)";
}

// After a failed flush that nothing will retry: the buffer is dropped and the count is what
// is on disk, in whole samples.
void WavFloatWriter::settle_on_disk() noexcept {
  used_ = 0;
  // With an incomplete header there is nothing to patch, and write_sizes() will refuse.
  if (written_ < kHeaderSize) {
    data_bytes_ = 0;
    return;
  }
  const std::uint64_t on_disk = (written_ - kHeaderSize) / 4 * 4;
  // With 1011 sample bytes on disk, 1008 are counted and the file is cut to match. If the cut
  // fails, the count still covers whole samples only.
  data_bytes_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(on_disk, data_bytes_));
  if (::ftruncate(fd_, static_cast<off_t>(kHeaderSize + data_bytes_)) == 0) written_ = kHeaderSize + data_bytes_;
}

void WavFloatWriter::reserve_data(std::size_t n) {
  if (fd_ < 0) throw WavWriteError("WAV writer is closed");
  // Added in 64 bits so the u32 count cannot wrap. The check precedes any copying, so a call that
  // does not fit is refused whole.
  if (data_bytes_ + static_cast<std::uint64_t>(n) > kMaxDataBytes)
    throw WavWriteError("WAV data would exceed the 4 GiB size limit");
}

void WavFloatWriter::write_sample(float sample) {
  std::uint8_t b[4];
  put_u32(b, std::bit_cast<std::uint32_t>(sample));
  append_le_bytes(b);
}

void WavFloatWriter::write_samples(std::span<const float> samples) {
  // Floats in memory already have the file's byte order here, so the span is one append and is
  // taken back as a unit. The other branch appends, and can fail, sample by sample.
  if constexpr (std::endian::native == std::endian::little) {
    append_le_bytes({reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size_bytes()});
  } else {
    for (float s : samples) write_sample(s);
  }
}

std::size_t WavFloatWriter::append_le_bytes(std::span<const std::uint8_t> bytes) {
  // Trailing bytes short of a sample are ignored: 10 bytes append 8 and return 2.
  std::size_t n = bytes.size() / 4 * 4;
  reserve_data(n);
  const std::uint64_t length_before = written_ + used_;
  const std::uint32_t data_before = data_bytes_;
  const std::uint8_t* p = bytes.data();
  std::size_t left = n;
  try {
    while (left > 0) {
      if (used_ == kBufferSize) flush_buffer();
      std::size_t take = std::min(left, kBufferSize - used_);
      std::memcpy(buffer_.get() + used_, p, take);
      used_ += take;
      data_bytes_ += static_cast<std::uint32_t>(take);
      p += take;
      left -= take;
    }
    // Flushing a full buffer now reports the error to the call that filled it, while its bytes can
    // still be taken back.
    if (used_ == kBufferSize) flush_buffer();
  } catch (const WavWriteError& e) {
    std::string note;
    take_back(length_before, data_before, note);
    throw WavWriteError(e.what() + note);
  }
  return n / 4;
}

void WavFloatWriter::write_sizes() {
  if (fd_ < 0) throw WavWriteError("WAV writer is closed");
  if (written_ < kHeaderSize) throw WavWriteError("the WAV header never reached the disk");
  std::uint8_t b[4];
  // The RIFF size leaves out its own first 8 bytes: 68 header bytes - 8 = 60, so 1000 data bytes
  // give 1060 here and 1000 at offset 64.
  put_u32(b, data_bytes_ + 60);
  if (const int err = io::write_all_at(fd_, b, 4, 4)) throw WavWriteError(errno_text(err));
  put_u32(b, data_bytes_);
  if (const int err = io::write_all_at(fd_, b, 4, 64)) throw WavWriteError(errno_text(err));
}

// Flushes before patching, since data_bytes_ also counts buffered samples. Every failure leaves
// the descriptor closed, so finalize() cannot be retried and the destructor then does nothing.
void WavFloatWriter::finalize() {
  if (fd_ < 0) throw WavWriteError("WAV writer is closed");
  try {
    flush_buffer();
  } catch (...) {
    // Samples that never reached the disk are not counted: the sizes say what the file holds.
    settle_on_disk();
    close_with_sizes();
    throw;
  }
  try {
    write_sizes();
  } catch (...) {
    close_quietly();
    throw;
  }
  // fd_ is cleared before the close, so an error thrown below cannot lead to a second close of a
  // number that may have been reused.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) throw WavWriteError(errno_text(errno));
  finalized_ = true;
}

// Drops buffered samples and leaves the size fields unpatched; the file itself is not removed.
void WavFloatWriter::abandon() noexcept {
  used_ = 0;
  close_quietly();
}

void WavFloatWriter::close_with_sizes() noexcept {
  try {
    write_sizes();
  } catch (...) {
  }
  close_quietly();
}

void WavFloatWriter::close_quietly() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace harkwell::audio

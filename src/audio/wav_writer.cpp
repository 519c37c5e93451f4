/*
 * Turns float samples into a 16-bit PCM WAV file with a 44-byte header. Creation writes a header
 * with a data size of 0, samples then gather in a buffer that goes to disk when full, and
 * finalizing flushes the rest, rewrites the header with the real sizes and commits the replacement
 * file. Header and samples share one descriptor and its file position, so the header must go out
 * first.
 */
#include "src/audio/wav_writer.h"

#include "src/audio/wav_float_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace harkwell::audio {
namespace {

constexpr std::size_t kBufferBytes = 8192;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// For 48000 Hz stereo at 16 bits, block_align is 2 * 16 / 8 = 4 and the byte rate 192000. The RIFF
// size leaves out its own first 8 bytes, hence 36 rather than 44.
std::array<std::uint8_t, 44> header(const WavSpec& spec, std::uint64_t data_bytes) {
  std::array<std::uint8_t, 44> h{};
  const std::uint16_t block_align = static_cast<std::uint16_t>(spec.channels * spec.bits_per_sample / 8);
  std::memcpy(&h[0], "RIFF", 4);
  put32(&h[4], static_cast<std::uint32_t>(36 + data_bytes));
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put32(&h[16], 16);
  put16(&h[20], 1);  // PCM
  put16(&h[22], spec.channels);
  put32(&h[24], spec.sample_rate);
  put32(&h[28], spec.sample_rate * block_align);
  put16(&h[32], block_align);
  put16(&h[34], spec.bits_per_sample);
  std::memcpy(&h[36], "data", 4);
  put32(&h[40], static_cast<std::uint32_t>(data_bytes));
  return h;
}

}  // namespace

WavWriter WavWriter::create(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels) {
  WavWriter w;
  w.spec_ = {channels, sample_rate, 16, SampleFormat::Int};
  // The merged recording is ours to replace, never a link's target, a folder or a FIFO.
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode))
      throw WavError(os_error(S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  } else if (errno != ENOENT) {
    throw WavError(os_error(errno));
  }
  w.file_ = std::make_unique<io::Replacement>(path.string(), io::Replacement::Kind::File, AT_FDCWD, 0666);
  if (w.file_->error() != 0) throw WavError(os_error(w.file_->error()));
  // Goes straight to disk, past the buffer, so data_bytes_ counts sample bytes only.
  const auto h = header(w.spec_, 0);
  w.put(h.data(), h.size());
  w.buffer_.assign(kBufferBytes, 0);
  return w;
}

WavWriter::~WavWriter() = default;

// Through the writers' one write function, so that a test can fill the disk.
void WavWriter::put(const std::uint8_t* data, std::size_t n) {
  // A write may take only part of the data, so the loop goes on from where it stopped. A result of
  // 0 is reported as a full disk, since retrying could loop forever.
  while (n > 0) {
    const long w = write_to_file(fd(), data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw WavError(os_error(w < 0 ? errno : ENOSPC));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void WavWriter::flush_buffer() {
  if (used_ == 0) return;
  put(buffer_.data(), used_);
  // Counted only once the whole buffer is written; if put() throws, used_ and data_bytes_ stay as
  // they were.
  data_bytes_ += used_;
  used_ = 0;
}

void WavWriter::write(std::span<const float> samples) {
  if (fd() < 0) throw WavError("the WAV file is already finalized");
  for (float v : samples) {
    // Flushes before the sample that would not fit: 8192 bytes hold exactly 4096 samples, so the
    // 4097th triggers it.
    if (used_ + 2 > buffer_.size()) flush_buffer();
    put16(&buffer_[used_], static_cast<std::uint16_t>(float_to_i16(v)));
    used_ += 2;
  }
}

void WavWriter::write_silence(std::uint64_t count) {
  static const std::vector<float> zeros(4096, 0.0f);
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    write(std::span(zeros.data(), n));
    count -= n;
  }
}

void WavWriter::finalize() {
  if (fd() < 0) throw WavError("the WAV file is already finalized");
  flush_buffer();
  const auto h = header(spec_, data_bytes_);
  // Back to the start to overwrite the 44 header bytes in place; the samples after them are
  // untouched.
  if (::lseek(fd(), 0, SEEK_SET) != 0) throw WavError(os_error(errno));
  put(h.data(), h.size());
  if (const int err = file_->commit(); err != 0) throw WavError(os_error(err));
}

}  // namespace harkwell::audio

#include "src/audio/wav_writer.h"

#include "platform/io/fd.h"

#include <fcntl.h>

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
  // Never through a link, never waiting on a FIFO at the name.
  io::Fd file = io::open_regular(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, io::Links::Refuse, AT_FDCWD, 0666);
  if (file.fd < 0) throw WavError(os_error(errno));
  w.file_.reset(::fdopen(file.fd, "wb"));
  if (!w.file_) throw WavError(os_error(errno));
  file.release();
  std::setvbuf(w.file_.get(), nullptr, _IONBF, 0);  // our own 8 KiB buffer does the batching
  const auto h = header(w.spec_, 0);
  if (std::fwrite(h.data(), 1, h.size(), w.file_.get()) != h.size()) throw WavError(os_error(errno));
  w.buffer_.assign(kBufferBytes, 0);
  return w;
}

WavWriter::~WavWriter() = default;

void WavWriter::flush_buffer() {
  if (used_ == 0) return;
  if (std::fwrite(buffer_.data(), 1, used_, file_.get()) != used_) throw WavError(os_error(errno));
  data_bytes_ += used_;
  used_ = 0;
}

void WavWriter::write(std::span<const float> samples) {
  if (!file_) throw WavError("the WAV file is already finalized");
  for (float v : samples) {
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
  if (!file_) throw WavError("the WAV file is already finalized");
  flush_buffer();
  const auto h = header(spec_, data_bytes_);
  std::FILE* f = file_.get();
  if (std::fseek(f, 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), f) != h.size())
    throw WavError(os_error(errno));
  std::FILE* raw = file_.release();
  if (std::fclose(raw) != 0) throw WavError(os_error(errno));
}

}  // namespace harkwell::audio

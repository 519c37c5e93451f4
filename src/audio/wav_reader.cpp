#include "src/audio/wav_reader.h"

#include "platform/io/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace harkwell::audio {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// Every standard sub-format GUID ends with these 14 bytes after its 2-byte format tag.
constexpr std::array<std::uint8_t, 14> kGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                    0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool read_exact(std::FILE* f, void* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

// A short read of the header: the system's text when reading failed (a passing fault: the
// same file may read well later), else `malformed`, what the file itself is.
WavError short_read(std::FILE* f, const char* malformed) {
  return WavError(std::ferror(f) ? os_error(errno) : std::string(malformed));
}

WavSpec parse_fmt(const std::vector<std::uint8_t>& fmt) {
  if (fmt.size() < 16) throw WavError("fmt chunk too short");
  std::uint16_t tag = le16(&fmt[0]);
  WavSpec spec;
  spec.channels = le16(&fmt[2]);
  spec.sample_rate = le32(&fmt[4]);
  spec.bits_per_sample = le16(&fmt[14]);
  if (tag == kFormatExtensible) {
    if (fmt.size() < 40 || le16(&fmt[16]) < 22) throw WavError("extensible fmt chunk too short");
    if (!std::equal(kGuidTail.begin(), kGuidTail.end(), fmt.begin() + 26))
      throw WavError("unsupported WAV sub-format");
    tag = le16(&fmt[24]);
  }
  if (tag == kFormatPcm) {
    spec.sample_format = SampleFormat::Int;
    if (spec.bits_per_sample != 8 && spec.bits_per_sample != 16 && spec.bits_per_sample != 24 &&
        spec.bits_per_sample != 32)
      throw WavError(fmt::format("unsupported integer sample width: {} bits", spec.bits_per_sample));
  } else if (tag == kFormatFloat) {
    spec.sample_format = SampleFormat::Float;
    if (spec.bits_per_sample != 32)
      throw WavError(fmt::format("unsupported float sample width: {} bits", spec.bits_per_sample));
  } else {
    throw WavError(fmt::format("unsupported WAV format tag: {:#06x}", tag));
  }
  if (spec.channels == 0) throw WavError("WAV file has no channels");
  if (spec.sample_rate == 0) throw WavError("WAV file has a sample rate of 0");
  return spec;
}

}  // namespace

const char* to_string(SampleFormat format) { return format == SampleFormat::Float ? "Float" : "Int"; }

WavReader WavReader::open(const std::filesystem::path& path) {
  // A recording is ours: never read through a link, never waited on as a FIFO.
  io::Fd file = io::open_regular(path.c_str(), O_RDONLY, io::Links::Refuse);
  if (file.fd < 0) throw WavError(os_error(errno));
  WavReader r;
  r.file_.reset(::fdopen(file.fd, "rb"));
  if (!r.file_) throw WavError(os_error(errno));
  file.release();
  r.parse_header();
  return r;
}

WavReader WavReader::open(int fd) {
  WavReader r;
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw WavError(os_error(errno));
  r.file_.reset(::fdopen(own, "rb"));
  if (!r.file_) {
    const int err = errno;
    ::close(own);
    throw WavError(os_error(err));
  }
  r.parse_header();
  return r;
}

void WavReader::parse_header() {
  WavReader& r = *this;
  std::FILE* f = r.file_.get();
  if (fseeko(f, 0, SEEK_END) != 0) throw WavError(os_error(errno));
  const off_t end = ftello(f);
  if (end < 0) throw WavError(os_error(errno));
  const auto file_size = static_cast<std::uint64_t>(end);
  std::rewind(f);

  std::uint8_t head[12];
  if (!read_exact(f, head, 12)) throw short_read(f, "not a RIFF/WAVE file");
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    throw WavError("not a RIFF/WAVE file");
  // The RIFF size is not trusted for walking the chunks: a recording cut short by a
  // crash leaves 0 there. It only tells whether the writer finished the file.
  const std::uint64_t riff_size = le32(head + 4);
  const bool finished = riff_size != 0 && riff_size + 8 == file_size;
  std::uint64_t pos = 12;
  bool have_fmt = false;
  while (true) {
    std::uint8_t chunk[8];
    if (!read_exact(f, chunk, 8)) throw short_read(f, have_fmt ? "no data chunk" : "no fmt chunk");
    pos += 8;
    const std::uint64_t size = le32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      if (!have_fmt) throw WavError("data chunk before fmt chunk");
      // A size of 0 in a file whose RIFF size is missing or wrong is what an unfinished
      // writer leaves behind: the samples run to the end of the file. In a finished file
      // an empty data chunk is empty (other chunks may follow it). A size past the end
      // of the file is cut to what is there.
      const std::uint64_t available = file_size - pos;
      const std::uint64_t data_size = (size == 0 && !finished) || size > available ? available : size;
      const std::uint64_t frame_bytes =
          static_cast<std::uint64_t>(r.spec_.channels) * (r.spec_.bits_per_sample / 8);
      r.data_offset_ = pos;
      r.frames_ = data_size / frame_bytes;
      return;
    }
    if (size > file_size - pos) throw WavError("truncated WAV chunk");
    const std::uint64_t padded = size + (size & 1);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      std::vector<std::uint8_t> body(size);
      if (!read_exact(f, body.data(), size)) throw short_read(f, "truncated fmt chunk");
      r.spec_ = parse_fmt(body);
      have_fmt = true;
      if (padded != size && fseeko(f, 1, SEEK_CUR) != 0) throw WavError(os_error(errno));
    } else if (fseeko(f, static_cast<off_t>(padded), SEEK_CUR) != 0) {
      throw WavError(os_error(errno));
    }
    pos += padded;
  }
}

std::vector<float> WavReader::read_f32(float int16_divisor) {
  positioned_ = false;
  next_ = 0;
  const std::uint64_t total = sample_count();
  // Grown block by block, so each block is written once while it is in the cache
  // (rather than the whole buffer zero-filled first and read into afterwards).
  std::vector<float> out;
  out.reserve(total);
  constexpr std::size_t kBlockSamples = 1 << 16;
  while (out.size() < total) {
    const std::size_t done = out.size();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSamples, total - done));
    out.resize(done + n);
    read(std::span<float>(out.data() + done, n), int16_divisor);
  }
  return out;
}

std::size_t WavReader::read(std::span<float> out, float int16_divisor) {
  std::FILE* f = file_.get();
  if (!positioned_) {
    if (fseeko(f, static_cast<off_t>(data_offset_), SEEK_SET) != 0) throw WavError(os_error(errno));
    positioned_ = true;
    next_ = 0;
  }
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), sample_count() - next_));
  if (n == 0) return 0;
  auto fail = [f] { return WavError(std::ferror(f) ? os_error(errno) : std::string("unexpected end of WAV data")); };
  if (spec_.sample_format == SampleFormat::Float) {
    // Little-endian IEEE floats, as this machine holds them.
    if (std::fread(out.data(), sizeof(float), n, f) != n) throw fail();
    next_ += n;
    return n;
  }
  const std::size_t width = spec_.bits_per_sample / 8;
  if (bytes_.size() < n * width) bytes_.resize(n * width);
  if (std::fread(bytes_.data(), width, n, f) != n) throw fail();
  const std::uint8_t* p = bytes_.data();
  float* o = out.data();
  switch (spec_.bits_per_sample) {
    case 8:
      for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<float>(int(p[i]) - 128) / 128.0f;
      break;
    case 16:
      for (std::size_t i = 0; i < n; ++i)
        o[i] = static_cast<float>(static_cast<std::int16_t>(le16(p + 2 * i))) / int16_divisor;
      break;
    case 24:
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* s = p + 3 * i;
        // Sign-extend through the top byte of a 32-bit word.
        const auto v = static_cast<std::int32_t>((std::uint32_t(s[0]) << 8) | (std::uint32_t(s[1]) << 16) |
                                                 (std::uint32_t(s[2]) << 24)) >> 8;
        o[i] = static_cast<float>(v) / 8388608.0f;
      }
      break;
    default:
      for (std::size_t i = 0; i < n; ++i)
        o[i] = static_cast<float>(static_cast<std::int32_t>(le32(p + 4 * i))) * 0x1p-31f;
      break;
  }
  next_ += n;
  return n;
}

}  // namespace harkwell::audio

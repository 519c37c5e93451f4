// Helpers shared by the transcription tests: scratch folders, WAV files built byte by
// byte, console capture, and running outside tools as independent readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace harkwell::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("harkwell-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A RIFF/WAVE file: format tag 1 (PCM), 3 (float) or 0xFFFE (extensible, with the
// given sub-format tag). data_size_field overrides the data chunk's size field.
struct WavBytes {
  std::uint16_t tag = 1;
  std::uint16_t sub_tag = 1;
  std::uint16_t channels = 1;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  std::vector<std::uint8_t> data;
  std::int64_t data_size_field = -1;  // -1: the real size
  bool zero_riff_size = false;
  bool extra_chunk = false;  // a "LIST" chunk between fmt and data
  bool trailing_chunk = false;  // a "LIST" chunk after the data
  std::int64_t riff_size_error = 0;  // added to the real RIFF size

  std::vector<std::uint8_t> build() const {
    std::vector<std::uint8_t> fmt;
    const std::uint16_t align = static_cast<std::uint16_t>(channels * bits / 8);
    put_le(fmt, tag, 2);
    put_le(fmt, channels, 2);
    put_le(fmt, rate, 4);
    put_le(fmt, std::uint64_t(rate) * align, 4);
    put_le(fmt, align, 2);
    put_le(fmt, bits, 2);
    if (tag == 0xFFFE) {
      put_le(fmt, 22, 2);
      put_le(fmt, bits, 2);
      put_le(fmt, 0, 4);
      put_le(fmt, sub_tag, 2);
      for (std::uint8_t b : {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
        fmt.push_back(b);
    }
    std::vector<std::uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    put_le(out, fmt.size(), 4);
    out.insert(out.end(), fmt.begin(), fmt.end());
    if (extra_chunk) {
      for (char c : std::string("LIST")) out.push_back(static_cast<std::uint8_t>(c));
      put_le(out, 3, 4);
      out.insert(out.end(), {'a', 'b', 'c', 0});  // odd size, padded
    }
    for (char c : std::string("data")) out.push_back(static_cast<std::uint8_t>(c));
    put_le(out, data_size_field >= 0 ? std::uint64_t(data_size_field) : data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    if (trailing_chunk) {
      for (char c : std::string("LIST")) out.push_back(static_cast<std::uint8_t>(c));
      put_le(out, 26, 4);
      for (char c : std::string("INFOISFT")) out.push_back(static_cast<std::uint8_t>(c));
      put_le(out, 14, 4);
      for (char c : std::string("Lavf60.3.100")) out.push_back(static_cast<std::uint8_t>(c));
      out.insert(out.end(), {0, 0});
    }
    if (!zero_riff_size) {
      const std::uint64_t riff = out.size() - 8 + riff_size_error;
      for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    }
    return out;
  }
  void write(const std::string& path) const {
    auto bytes = build();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

inline std::vector<std::uint8_t> pcm16(const std::vector<std::int16_t>& values) {
  std::vector<std::uint8_t> out;
  for (auto v : values) put_le(out, static_cast<std::uint16_t>(v), 2);
  return out;
}

inline std::vector<std::uint8_t> f32le(const std::vector<float>& values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A mono 48 kHz float file with these samples.
inline void write_float_wav(const std::string& path, const std::vector<float>& samples, std::uint32_t rate = 48000,
                            std::uint16_t channels = 1) {
  WavBytes w;
  w.tag = 3;
  w.bits = 32;
  w.rate = rate;
  w.channels = channels;
  w.data = f32le(samples);
  w.write(path);
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& command) {
  std::string out;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Console output of a block (standard output and standard error) and the text of
// the exception that ended it, if any.
struct Console {
  std::string out, err, error;
};
template <class F>
Console capture(F&& f) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Console c;
  try {
    f();
  } catch (const std::exception& e) {
    c.error = e.what();
  }
  std::fflush(stdout);
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

}  // namespace harkwell::testing

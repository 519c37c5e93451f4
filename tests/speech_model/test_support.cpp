/*
 * Supplies speech tests with fixture paths, throwaway folders and audio samples. Each fixture path
 * is resolved through one environment variable, so an unset one throws on first use instead of
 * yielding a wrong path. Folders live exactly as long as their object.
 */
#include "tests/speech_model/test_support.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace harkwell::speech::testing {
namespace fs = std::filesystem;

fs::path fixtures() {
  const char* dir = std::getenv("HARKWELL_FIXTURES");
  if (!dir) throw std::runtime_error("HARKWELL_FIXTURES is not set");
  return dir;
}
fs::path tdt_fixture() { return fixtures() / "parakeet_tdt"; }
fs::path ctc_fixture() { return fixtures() / "parakeet_ctc"; }
fs::path variant(std::string_view name) { return fixtures() / "speech_variants" / name; }

ScratchDir::ScratchDir() {
  // The process id keeps parallel test processes apart, the atomic counter keeps objects within
  // one process apart, even across threads.
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() /
          ("harkwell-speech-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // Process ids get reused, so an earlier run that died may have left a folder of this name.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload does not throw on a failed removal; an exception leaving a destructor
  // would terminate the test process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path ScratchDir::write(const std::string& name, std::string_view content) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return p;
}

fs::path ScratchDir::copy(const fs::path& from, const std::string& name) const {
  fs::path p = path_ / name;
  fs::create_directories(p.parent_path());
  fs::copy_file(from, p, fs::copy_options::overwrite_existing);
  return p;
}

std::vector<float> read_f32(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  in.seekg(0, std::ios::end);
  const auto bytes = static_cast<std::size_t>(in.tellg());
  in.seekg(0);
  // Integer division drops an incomplete last value: 10 bytes give 2 floats, and only 8 bytes are
  // read.
  std::vector<float> out(bytes / sizeof(float));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  return out;
}

std::vector<float> tone_sequence(const std::vector<std::pair<float, float>>& pieces, float amplitude) {
  std::vector<float> out;
  for (const auto& [freq, seconds] : pieces) {
    const auto n = static_cast<std::size_t>(seconds * 16000.0f);
    for (std::size_t i = 0; i < n; ++i) {
      // Time restarts at zero for each piece, so every tone begins at phase zero.
      const double t = static_cast<double>(i) / 16000.0;
      out.push_back(freq == 0.0f ? 0.0f : static_cast<float>(amplitude * std::sin(2.0 * M_PI * freq * t)));
    }
  }
  return out;
}

}  // namespace harkwell::speech::testing

// Shared helpers of the speech model tests: fixture paths, scratch folders, test audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::speech::testing {

std::filesystem::path fixtures();
std::filesystem::path tdt_fixture();
std::filesystem::path ctc_fixture();
std::filesystem::path variant(std::string_view name);

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, std::string_view content) const;
  std::filesystem::path copy(const std::filesystem::path& from, const std::string& name) const;

 private:
  std::filesystem::path path_;
};

std::vector<float> read_f32(const std::filesystem::path& file);

// Sine bursts at 16 kHz: each (frequency, seconds) piece, frequency 0 meaning digital silence.
std::vector<float> tone_sequence(const std::vector<std::pair<float, float>>& pieces, float amplitude = 0.5f);

}  // namespace harkwell::speech::testing

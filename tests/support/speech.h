// Spoken phrases for the transcription tests and benchmarks: espeak-ng's voice, resampled by
// sox to what the recorder writes (48 kHz mono float). Both tools come with the test packages.
#pragma once

#include "src/audio/wav_reader.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace harkwell::test_support {

// `text` spoken, in samples; its scratch files go to `dir`. Throws when a tool fails.
inline std::vector<float> speak(const std::filesystem::path& dir, const std::string& text) {
  const auto raw = (dir / "phrase.raw.wav").string();
  const auto wav = (dir / "phrase.wav").string();
  const auto cmd =
      fmt::format("espeak-ng -w {} '{}' && sox {} -r 48000 -e floating-point -b 32 {} 2>/dev/null", raw, text, raw, wav);
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed to say: " + text);
  return audio::WavReader::open(wav).read_f32(32767.0f);
}

}  // namespace harkwell::test_support

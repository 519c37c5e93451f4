// The waveform of a WAV file for a player: the largest magnitude in each of `count` equal
// spans of the audio, read in one pass through a small buffer (a three-hour file is never held
// whole). 16-bit integer and 32-bit float samples, plain or extensible; with several channels a
// span's peak is the largest over all of them. Blocking (file I/O): run it off the workers.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

namespace harkwell::audio {

struct WavPeaks {
  double duration = 0;      // seconds of audio in the data chunk
  std::vector<float> peaks;  // in [0, 1]; fewer than asked when the file has fewer frames
};

// Throws audio::WavError (wav_reader.h) with the reason when the file cannot be read.
// A data chunk whose size was never written (a recording cut short) runs to the file's end.
WavPeaks read_wav_peaks(const std::filesystem::path& path, std::size_t count);
// The same from an open descriptor (read by position only; the caller keeps it).
WavPeaks read_wav_peaks(int fd, std::size_t count);

}  // namespace harkwell::audio

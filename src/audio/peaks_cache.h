// A recording's waveform kept in a cache folder, so that a note's player does not read the
// whole recording (a gigabyte at three hours) each time it opens. An entry is keyed by the
// recording's identity as its open descriptor shows it (device, inode, size, modification
// time, a digest of its first and last blocks, and the length its WAV header gives) and the
// number of peaks asked; it is used only when it is whole, of this format, for that identity
// and count, holds the duration and the number of peaks that recording gives, and every value
// lies in range; otherwise the peaks are read again and the entry rewritten. Entries are opened
// without following a link or waiting on a FIFO, regular files only, in the folder opened
// without following a link; they are written to a new private file and renamed into place.
// The folder keeps its most recently used entries only (and removes no file of another name).
// A folder that cannot be written costs nothing but the cache. Blocking (file I/O); any
// thread, several processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/audio/wav_peaks.h"

namespace harkwell::audio {

struct RecordingIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t content = 0;      // digest of the first and last blocks (the header among them)
  std::uint64_t frames = 0;       // as the WAV header gives them
  std::uint64_t sample_rate = 0;
  bool operator==(const RecordingIdentity&) const = default;
};

// Nothing when the descriptor cannot be examined, is not a regular file or not a WAV file.
std::optional<RecordingIdentity> identify(int fd);

// An entry's bytes, and the peaks they hold when they are a sound entry for that key.
std::string encode_peaks_entry(const RecordingIdentity& id, std::size_t count, const WavPeaks& peaks);
std::optional<WavPeaks> decode_peaks_entry(std::string_view bytes, const RecordingIdentity& id, std::size_t count);

// Entries the folder keeps (about 16 KB each at 4000 peaks).
inline constexpr std::size_t kPeaksCacheEntries = 100;

using PeaksReader = std::function<WavPeaks(int fd, std::size_t count)>;

// read_wav_peaks(fd, count), through the cache in `folder`; `read` is what a miss calls.
WavPeaks cached_wav_peaks(int fd, std::size_t count, const std::filesystem::path& folder);
WavPeaks cached_wav_peaks(int fd, std::size_t count, const std::filesystem::path& folder, const PeaksReader& read);

}  // namespace harkwell::audio

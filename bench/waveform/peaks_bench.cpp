// A note's waveform from a cold disk: the peaks read from the whole recording (what every
// opening did before the cache), the first opening through the cache (read and stored), and
// a later opening (the entry). The page cache is dropped before each (run as root), so each
// figure is what a person's first opening of the day costs.
//
//   waveform_bench <recording.wav> <empty cache folder> [rounds]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "platform/io/fd.h"
#include "src/audio/peaks_cache.h"

namespace {

using harkwell::audio::WavPeaks;

constexpr std::size_t kCount = 4000;  // the player's bars

bool drop_page_cache() {
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  return static_cast<bool>(drop.flush());
}

template <class F>
double seconds_cold(const std::string& path, F&& f, WavPeaks& out) {
  if (!drop_page_cache()) {
    std::fprintf(stderr, "cannot drop the page cache (run as root)\n");
    std::exit(1);
  }
  const auto start = std::chrono::steady_clock::now();
  const harkwell::io::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  out = f(file.fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <recording.wav> <empty cache folder> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::filesystem::path cache = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  fmt::print("{} ({:.2f} GB), {} peaks, page cache dropped before each\n", path,
             std::filesystem::file_size(path) / 1e9, kCount);
  fmt::print("{:>5} {:>16} {:>16} {:>16}\n", "round", "whole read (s)", "first, kept (s)", "cached (s)");
  for (int r = 0; r < rounds; ++r) {
    std::filesystem::remove_all(cache);
    WavPeaks whole, first, cached;
    const double t_whole = seconds_cold(path, [](int fd) { return harkwell::audio::read_wav_peaks(fd, kCount); }, whole);
    const auto through_cache = [&](int fd) { return harkwell::audio::cached_wav_peaks(fd, kCount, cache); };
    const double t_first = seconds_cold(path, through_cache, first);
    const double t_cached = seconds_cold(path, through_cache, cached);
    if (first.peaks != whole.peaks || cached.peaks != whole.peaks || cached.duration != whole.duration) {
      std::fprintf(stderr, "the cached peaks differ from the whole read\n");
      return 1;
    }
    fmt::print("{:>5} {:>16.3f} {:>16.3f} {:>16.4f}\n", r + 1, t_whole, t_first, t_cached);
  }
  return 0;
}

#include "src/audio/peaks_cache.h"

#include "platform/io/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace harkwell::audio {
namespace fs = std::filesystem;
namespace {

constexpr char kMagic[8] = {'H', 'W', 'P', 'E', 'A', 'K', 'S', '1'};

// Magic, identity (4 words), count, peaks held, duration, checksum; then the peaks.
struct Header {
  char magic[8];
  std::uint64_t device, inode, size;
  std::int64_t modified_ns;
  std::uint64_t count, held;
  double duration;
  std::uint64_t checksum;
};
static_assert(sizeof(Header) == 72);

// FNV-1a over the header (checksum zeroed) and the peaks: catches a torn or altered entry.
std::uint64_t checksum(Header h, const float* peaks, std::size_t n) {
  h.checksum = 0;
  std::uint64_t sum = 0xcbf29ce484222325ull;
  auto add = [&](const void* p, std::size_t size) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < size; ++i) sum = (sum ^ b[i]) * 0x100000001b3ull;
  };
  add(&h, sizeof h);
  add(peaks, n * sizeof(float));
  return sum;
}

// One entry per recording file and count: a recording rewritten in place replaces its entry.
fs::path entry_path(const fs::path& folder, const RecordingIdentity& id, std::size_t count) {
  return folder / (std::to_string(id.device) + "-" + std::to_string(id.inode) + "-" + std::to_string(count) + ".peaks");
}

std::optional<WavPeaks> load(const fs::path& entry, const RecordingIdentity& id, std::size_t count) {
  const io::Fd file(::open(entry.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::uint64_t largest = sizeof(Header) + std::uint64_t{count} * sizeof(float);
  if (static_cast<std::uint64_t>(st.st_size) > largest) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (io::read_exactly_at(file.fd, bytes.data(), bytes.size(), 0) != 0) return std::nullopt;
  auto peaks = decode_peaks_entry(bytes, id, count);
  if (peaks) ::futimens(file.fd, nullptr);  // just used: the last to go
  return peaks;
}

// Drops the least recently used files (leftovers of writers that died among them) beyond
// the bound, never `keep`.
void tidy(const fs::path& folder, const fs::path& keep) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->path() == keep || !it->is_regular_file(e)) continue;
    const auto when = it->last_write_time(e);
    if (!e) files.emplace_back(when, it->path());
  }
  if (ec || files.size() < kPeaksCacheEntries) return;
  std::sort(files.begin(), files.end());
  const std::size_t drop = files.size() - (kPeaksCacheEntries - 1);
  for (std::size_t i = 0; i < drop; ++i) fs::remove(files[i].second, ec);
}

void store(const fs::path& folder, const fs::path& entry, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string temp = (folder / ".writing-XXXXXX").string();
  const io::Fd file(::mkostemp(temp.data(), O_CLOEXEC));
  if (file.fd < 0) return;
  if (io::write_all_at(file.fd, bytes.data(), bytes.size(), 0) != 0 || ::rename(temp.c_str(), entry.c_str()) != 0) {
    ::unlink(temp.c_str());
    return;
  }
  tidy(folder, entry);
}

}  // namespace

std::optional<RecordingIdentity> identify(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return RecordingIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           static_cast<std::uint64_t>(st.st_size),
                           std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string encode_peaks_entry(const RecordingIdentity& id, std::size_t count, const WavPeaks& peaks) {
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.device = id.device;
  h.inode = id.inode;
  h.size = id.size;
  h.modified_ns = id.modified_ns;
  h.count = count;
  h.held = peaks.peaks.size();
  h.duration = peaks.duration;
  h.checksum = checksum(h, peaks.peaks.data(), peaks.peaks.size());
  std::string bytes(sizeof h + peaks.peaks.size() * sizeof(float), '\0');
  std::memcpy(bytes.data(), &h, sizeof h);
  if (!peaks.peaks.empty()) std::memcpy(bytes.data() + sizeof h, peaks.peaks.data(), peaks.peaks.size() * sizeof(float));
  return bytes;
}

std::optional<WavPeaks> decode_peaks_entry(std::string_view bytes, const RecordingIdentity& id, std::size_t count) {
  Header h{};
  if (bytes.size() < sizeof h) return std::nullopt;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || RecordingIdentity{h.device, h.inode, h.size, h.modified_ns} != id ||
      h.count != count || h.held > count || bytes.size() != sizeof h + h.held * sizeof(float) ||
      !std::isfinite(h.duration) || h.duration < 0)
    return std::nullopt;
  WavPeaks out;
  out.duration = h.duration;
  out.peaks.resize(h.held);
  if (h.held) std::memcpy(out.peaks.data(), bytes.data() + sizeof h, h.held * sizeof(float));
  if (checksum(h, out.peaks.data(), out.peaks.size()) != h.checksum) return std::nullopt;
  for (float v : out.peaks) {
    if (!(v >= 0.0f && v <= 1.0f)) return std::nullopt;  // not a number fails too
  }
  return out;
}

WavPeaks cached_wav_peaks(int fd, std::size_t count, const fs::path& folder) {
  return cached_wav_peaks(fd, count, folder, [](int f, std::size_t n) { return read_wav_peaks(f, n); });
}

WavPeaks cached_wav_peaks(int fd, std::size_t count, const fs::path& folder, const PeaksReader& read) {
  const auto id = identify(fd);
  if (!id || folder.empty()) return read(fd, count);
  const fs::path entry = entry_path(folder, *id, count);
  if (auto kept = load(entry, *id, count)) return std::move(*kept);
  WavPeaks peaks = read(fd, count);
  // The recording changed while it was read: its peaks are answered but not kept.
  if (identify(fd) == id) store(folder, entry, encode_peaks_entry(*id, count, peaks));
  return peaks;
}

}  // namespace harkwell::audio

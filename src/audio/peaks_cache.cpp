#include "src/audio/peaks_cache.h"

#include "platform/io/fd.h"
#include "platform/io/replacement.h"
#include "src/audio/wav_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace harkwell::audio {
namespace fs = std::filesystem;
namespace {

constexpr char kMagic[8] = {'H', 'W', 'P', 'E', 'A', 'K', 'S', '2'};

// Magic, identity (7 words), count, peaks held, duration, checksum; then the peaks.
struct Header {
  char magic[8];
  std::uint64_t device, inode, size;
  std::int64_t modified_ns;
  std::uint64_t content, frames, sample_rate;
  std::uint64_t count, held;
  double duration;
  std::uint64_t checksum;
};
static_assert(sizeof(Header) == 96);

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

// The bytes at each end of a recording that its identity takes in: the WAV header with the
// first and the last moments of sound. A few pages, so a hit stays cheap at any length.
constexpr std::size_t kDigestBlock = 64 * 1024;

std::uint64_t mix(std::uint64_t h, const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  for (; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// A digest of the first and last blocks of the file; nothing when they cannot be read.
std::optional<std::uint64_t> content_digest(int fd, std::uint64_t size) {
  std::vector<unsigned char> block(static_cast<std::size_t>(std::min<std::uint64_t>(size, kDigestBlock)));
  std::uint64_t h = mix(0xcbf29ce484222325ull, reinterpret_cast<const unsigned char*>(&size), sizeof size);
  if (io::read_exactly_at(fd, block.data(), block.size(), 0) != 0) return std::nullopt;
  h = mix(h, block.data(), block.size());
  if (io::read_exactly_at(fd, block.data(), block.size(), size - block.size()) != 0) return std::nullopt;
  return mix(h, block.data(), block.size());
}

// One entry per recording file and count: a recording rewritten in place replaces its entry.
std::string entry_name(const RecordingIdentity& id, std::size_t count) {
  return std::to_string(id.device) + "-" + std::to_string(id.inode) + "-" + std::to_string(count) + ".peaks";
}

// Temporaries of the writers before entries were written through io::replace_file.
constexpr std::string_view kOlderWriting = ".writing-";

// Names of this cache's own files (entries, and the temporaries of writers that died among
// them): the tidying never takes anything else.
bool own_name(std::string_view name) {
  if (name.starts_with(kOlderWriting)) return name.size() > kOlderWriting.size();
  if (io::is_temporary(name)) name = name.substr(0, name.rfind(".tmp-"));
  constexpr std::string_view suffix = ".peaks";
  if (!name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  int dashes = 0;
  bool digit_before = false;
  for (char c : name) {
    if (c == '-') {
      if (!digit_before) return false;
      ++dashes;
      digit_before = false;
    } else if (c >= '0' && c <= '9') {
      digit_before = true;
    } else {
      return false;
    }
  }
  return dashes == 2 && digit_before;
}

// The cache folder itself, never through a link.
io::Fd open_folder(const fs::path& folder) {
  return io::Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<WavPeaks> load(int dir, const std::string& name, const RecordingIdentity& id, std::size_t count) {
  // Opened as recordings are: no link, no wait on a FIFO, a regular file only.
  const io::Fd file = io::open_regular(name.c_str(), O_RDONLY, io::Links::Refuse, dir);
  struct stat st {};
  if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return std::nullopt;
  const std::uint64_t largest = sizeof(Header) + std::uint64_t{count} * sizeof(float);
  if (static_cast<std::uint64_t>(st.st_size) > largest) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (io::read_exactly_at(file.fd, bytes.data(), bytes.size(), 0) != 0) return std::nullopt;
  auto peaks = decode_peaks_entry(bytes, id, count);
  if (peaks) ::futimens(file.fd, nullptr);  // just used: the last to go
  return peaks;
}

// Drops the least recently used of our files (leftovers of writers that died among them)
// beyond the bound, never `keep`.
void tidy(int dir, const std::string& keep) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::pair<timespec, std::string>> files;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    if (name == keep || !own_name(name) || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode))
      continue;
    files.emplace_back(st.st_mtim, name);
  }
  ::closedir(d);
  if (files.size() < kPeaksCacheEntries) return;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.tv_sec, a.first.tv_nsec) < std::pair(b.first.tv_sec, b.first.tv_nsec);
  });
  const std::size_t drop = files.size() - (kPeaksCacheEntries - 1);
  for (std::size_t i = 0; i < drop; ++i) ::unlinkat(dir, files[i].second.c_str(), 0);
}

void store(const fs::path& folder, const std::string& entry, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const io::Fd dir = open_folder(folder);
  if (dir.fd < 0) return;
  if (io::replace_file(entry, bytes, dir.fd) == 0) tidy(dir.fd, entry);
}

}  // namespace

std::optional<RecordingIdentity> identify(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  RecordingIdentity id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size),
                       std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  try {
    const WavReader reader = WavReader::open(fd);
    id.frames = reader.sample_count() / reader.spec().channels;
    id.sample_rate = reader.spec().sample_rate;
  } catch (const WavError&) {
    return std::nullopt;
  }
  const auto content = content_digest(fd, id.size);
  if (!content) return std::nullopt;
  id.content = *content;
  return id;
}

std::string encode_peaks_entry(const RecordingIdentity& id, std::size_t count, const WavPeaks& peaks) {
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.device = id.device;
  h.inode = id.inode;
  h.size = id.size;
  h.modified_ns = id.modified_ns;
  h.content = id.content;
  h.frames = id.frames;
  h.sample_rate = id.sample_rate;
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
  if (bytes.size() < sizeof h || id.sample_rate == 0) return std::nullopt;
  std::memcpy(&h, bytes.data(), sizeof h);
  const RecordingIdentity named{h.device, h.inode, h.size, h.modified_ns, h.content, h.frames, h.sample_rate};
  // Only what the recording's own header gives: its length, and a peak per span asked
  // (fewer only when it has fewer frames).
  const std::uint64_t spans = std::min<std::uint64_t>(count, id.frames);
  const double duration = static_cast<double>(id.frames) / static_cast<double>(id.sample_rate);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || named != id || h.count != count || h.held != spans ||
      bytes.size() != sizeof h + h.held * sizeof(float) || h.duration != duration)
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
  const auto id = folder.empty() ? std::nullopt : identify(fd);
  if (!id) return read(fd, count);
  const std::string entry = entry_name(*id, count);
  if (const io::Fd dir = open_folder(folder); dir.fd >= 0) {
    if (auto kept = load(dir.fd, entry, *id, count)) return std::move(*kept);
  }
  WavPeaks peaks = read(fd, count);
  // The recording changed while it was read: its peaks are answered but not kept.
  if (identify(fd) == id) store(folder, entry, encode_peaks_entry(*id, count, peaks));
  return peaks;
}

}  // namespace harkwell::audio

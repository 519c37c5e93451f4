/*
 * Answers a request for a local file in two stages: the decoded name is resolved and put to the
 * scope, then the opened descriptor is put to it again by its real path. Only after both does the
 * Range header decide which slice to serve. The answer carries the open descriptor and not the
 * bytes, so the caller chooses between read_slice and streaming.
 */
#include "platform/desktop/asset.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/io/fd.h"

#include "platform/desktop/ui_files.h"

#include <charconv>
#include <fstream>
#include <stdexcept>

namespace harkwell::desktop {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts digits only, to the very end: "12x", "-1", an empty text and a value beyond 64 bits all
// give nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

ByteRange parse_range(std::string_view header, std::uint64_t size, std::uint64_t max_bytes) {
  header = trim(header);
  static constexpr std::string_view unit = "bytes=";
  // An empty result is Kind::Whole, so each header that is not understood falls back to the full
  // file.
  if (header.substr(0, unit.size()) != unit) return {};
  auto ranges = trim(header.substr(unit.size()));
  if (ranges.find(',') != std::string_view::npos) return {};
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return {};
  auto first_text = trim(ranges.substr(0, dash));
  auto last_text = trim(ranges.substr(dash + 1));
  ByteRange r{ByteRange::Kind::Partial};
  if (first_text.empty()) {  // suffix: the last n bytes
    auto n = number(last_text);
    if (!n) return {};
    if (*n == 0) return {ByteRange::Kind::Unsatisfiable};
    if (size == 0) return {};  // satisfiable, yet no byte to name: the whole (empty) file
    // For a file of 2000 bytes, "bytes=-500" gives 1500 to 1999; "bytes=-5000" asks for more than
    // there is and starts at 0.
    r.first = *n >= size ? 0 : size - *n;
    r.last = size - 1;
  } else {
    auto first = number(first_text);
    if (!first) return {};
    std::optional<std::uint64_t> last;
    if (!last_text.empty()) {
      last = number(last_text);
      if (!last || *last < *first) return {};
    }
    if (*first >= size) return {ByteRange::Kind::Unsatisfiable};
    r.first = *first;
    // An end beyond the file is cut to its last byte: "bytes=100-9999" of 2000 bytes gives 100 to
    // 1999. The check above has ruled out size 0, so size - 1 cannot wrap.
    r.last = last && *last < size ? *last : size - 1;
  }
  // Both ends are inclusive, hence the +1 and -1. With the default limit, "bytes=0-" on a 20 MiB
  // file becomes 0 to 8388607.
  if (max_bytes > 0 && r.last - r.first + 1 > max_bytes) r.last = r.first + max_bytes - 1;
  return r;
}

AssetAnswer answer_asset(std::string_view url_path, const AssetScope& scope, std::string_view range_header) {
  AssetAnswer a;
  std::filesystem::path path(percent_decode(url_path));
  // The caller has already cut the slash after the host: "%2Fhome%2Fa.wav" decodes to an absolute
  // path, while "home/a.wav" needs its root put back.
  if (!path.is_absolute()) path = std::filesystem::path("/") / path;
  std::error_code ec;
  // Resolves links and ".." in the part of the path that exists, so the scope judges the place the
  // name leads to and not its spelling.
  auto normal = std::filesystem::weakly_canonical(path, ec);
  const auto refuse = [&] {
    a.status = 403;
    a.text = "asset protocol not configured to allow the path: " + path.string();
    return std::move(a);
  };
  // An unset scope admits nothing.
  if (ec || !scope || !scope(normal)) return refuse();
  // Whatever is measured and read from here on goes through this one descriptor.
  auto file = std::make_shared<io::Fd>(io::open_regular(normal.c_str(), O_RDONLY, io::Links::Refuse));
  struct stat st {};
  if (file->fd < 0 || ::fstat(file->fd, &st) != 0) {
    a.status = 404;
    a.text = "not found: " + path.string();
    return a;
  }
  // A folder on the way swapped for a link since the check leads elsewhere: judged again.
  const auto real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file->fd), ec);
  if (ec || !scope(real)) return refuse();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  a.mime = mime_for(normal.string());
  a.file = std::move(file);
  a.headers.emplace_back("Accept-Ranges", "bytes");
  auto r = parse_range(range_header, size);
  switch (r.kind) {
    case ByteRange::Kind::Whole:
      a.status = 200;
      a.offset = 0;
      // A whole answer is not cut to kMaxRangeBytes, so the length can be far more than should be
      // held in memory.
      a.length = size;
      break;
    case ByteRange::Kind::Partial:
      a.status = 206;
      a.offset = r.first;
      a.length = r.last - r.first + 1;
      a.headers.emplace_back("Content-Range", "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) +
                                                  "/" + std::to_string(size));
      break;
    case ByteRange::Kind::Unsatisfiable:
      a.status = 416;
      // Without a file the caller sends the text, which is empty here, together with the real size
      // in Content-Range.
      a.file.reset();
      a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      break;
  }
  return a;
}

std::string read_slice(const io::Fd& file, std::uint64_t offset, std::uint64_t length) {
  std::string data(length, '\0');
  if (io::read_exactly_at(file.fd, data.data(), length, offset) != 0) throw std::runtime_error("short read of an asset");
  return data;
}

}  // namespace harkwell::desktop

// Local files for pages (asset://localhost/<percent-encoded absolute path>), with byte
// ranges so audio players can seek. Every file passes the asset scope first.
#pragma once

#include "platform/desktop/app.h"
#include "platform/io/fd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harkwell::desktop {

// One answer to a "Range" header for a file of `size` bytes.
struct ByteRange {
  enum class Kind { Whole, Partial, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0, last = 0;  // inclusive; valid for Partial
};

// The largest slice one ranged answer carries; open or longer ranges are cut to it (the
// player asks again for the rest).
inline constexpr std::uint64_t kMaxRangeBytes = 8ull << 20;

// A missing, malformed or multi-range header asks for the whole file.
ByteRange parse_range(std::string_view header, std::uint64_t size, std::uint64_t max_bytes = kMaxRangeBytes);

struct AssetAnswer {
  int status = 404;
  std::string mime = "text/plain;charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  // The file whose slice is the body (status 200/206), else null. It was opened once and
  // checked as opened: a name swapped since (a link, a FIFO) changes nothing that is served.
  std::shared_ptr<const io::Fd> file;
  std::uint64_t offset = 0, length = 0;
  std::string text;  // the body of a failure
};

// url_path: the request's path after "/" (still percent-encoded). The name must be in the
// scope (links resolved); the file is then opened without following a link at its last part
// and without waiting (a FIFO or device is not served), and served only when it is a regular
// file whose real path, as the kernel holds it for the descriptor, the scope admits too.
AssetAnswer answer_asset(std::string_view url_path, const AssetScope& scope, std::string_view range_header);

// Reads length bytes at offset of an answer's file; throws std::runtime_error when the file
// ends before them.
std::string read_slice(const io::Fd& file, std::uint64_t offset, std::uint64_t length);

}  // namespace harkwell::desktop

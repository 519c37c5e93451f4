// Local files for pages (asset://localhost/<percent-encoded absolute path>), with byte
// ranges so audio players can seek. Every file passes the asset scope first.
#pragma once

#include "platform/desktop/app.h"

#include <cstdint>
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
  std::filesystem::path file;  // the file whose slice is the body (status 200/206)
  std::uint64_t offset = 0, length = 0;
  std::string text;            // the body of a failure
};

// url_path: the request's path after "/" (still percent-encoded).
AssetAnswer answer_asset(std::string_view url_path, const AssetScope& scope, std::string_view range_header);

// Reads length bytes at offset; throws std::runtime_error when the file cannot be read.
std::string read_slice(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t length);

}  // namespace harkwell::desktop

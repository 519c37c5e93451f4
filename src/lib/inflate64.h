// A decoder for "Deflate64" (enhanced deflate, zip method 9), which libarchive cannot read.
// It is deflate with a 64 KiB window, length code 285 meaning 3 + 16 extra bits, and
// distance codes 30 and 31 in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace harkwell {

struct InflateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fills buf with up to cap bytes of compressed input; 0 means the input has ended.
using InflateSource = std::function<std::size_t(std::uint8_t* buf, std::size_t cap)>;
// Receives the decompressed bytes in order, in runs.
using InflateSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Decodes one stream up to its final block. Throws InflateError on damaged or truncated
// data (bytes already handed to the sink stay handed). Returns the decompressed size.
std::uint64_t inflate64(const InflateSource& source, const InflateSink& sink);

}  // namespace harkwell

// A fast 64-bit digest of a byte stream (four multiply-rotate lanes over 32-byte stripes), used
// to tell an intact cache file from a damaged one. Not a cryptographic hash: whoever can write
// the file can also write its digest; it catches damage and mix-ups, not forgery.
// Not thread-safe per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace harkwell::ort {

class Digest {
 public:
  Digest();
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  std::uint64_t value() const;
  // 16 lower-case hex digits.
  std::string hex() const;

 private:
  std::uint64_t lanes_[4];
  unsigned char pending_[32];
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace harkwell::ort

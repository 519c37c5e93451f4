/*
 * Hashes a byte stream in 32-byte stripes, each of a stripe's four words feeding its own lane.
 * Bytes that do not fill a stripe wait in the pending buffer, so the result depends on the bytes
 * and not on how calls split them. Reading the value folds the lanes, the total length and the
 * waiting tail together without changing any state, so updates may continue afterwards.
 */
#include "platform/ort/digest.h"

#include <cstring>

#include <fmt/format.h>

namespace harkwell::ort {
namespace {

constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kP5 = 0x27D4EB2F165667C5ull;

// The count must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;  // little-endian hosts only, like the rest of the cache
}

std::uint64_t round(std::uint64_t acc, std::uint64_t input) { return rotl(acc + input * kP2, 31) * kP1; }

std::uint64_t merge(std::uint64_t acc, std::uint64_t lane) { return (acc ^ round(0, lane)) * kP1 + kP4; }

}  // namespace

Digest::Digest() : lanes_{kP1 + kP2, kP2, 0, 0 - kP1} {}

void Digest::update(const void* data, std::size_t size) {
  auto* p = static_cast<const unsigned char*>(data);
  total_ += size;
  if (pending_size_ > 0) {
    // With 10 bytes waiting, 60 new ones give 22 to complete a stripe; the loop below takes 32
    // more and 6 wait.
    const std::size_t take = std::min(size, sizeof pending_ - pending_size_);
    std::memcpy(pending_ + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    size -= take;
    if (pending_size_ < sizeof pending_) return;
    for (int i = 0; i < 4; ++i) lanes_[i] = round(lanes_[i], load64(pending_ + 8 * i));
    pending_size_ = 0;
  }
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; size >= 32; p += 32, size -= 32) {
    a = round(a, load64(p));
    b = round(b, load64(p + 8));
    c = round(c, load64(p + 16));
    d = round(d, load64(p + 24));
  }
  lanes_[0] = a, lanes_[1] = b, lanes_[2] = c, lanes_[3] = d;
  std::memcpy(pending_, p, size);
  pending_size_ = size;
}

std::uint64_t Digest::value() const {
  std::uint64_t h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
  for (const std::uint64_t lane : lanes_) h = merge(h, lane);
  h += total_;
  std::size_t i = 0;
  // At most 31 bytes wait here; 19 would be mixed as two words and three single bytes.
  for (; i + 8 <= pending_size_; i += 8) h = rotl(h ^ round(0, load64(pending_ + i)), 27) * kP1 + kP4;
  for (; i < pending_size_; ++i) h = rotl(h ^ (pending_[i] * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

std::string Digest::hex() const { return fmt::format("{:016x}", value()); }

}  // namespace harkwell::ort

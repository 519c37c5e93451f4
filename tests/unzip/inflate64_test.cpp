// The Deflate64 decoder on streams written bit by bit, so the codes where it differs from
// deflate (length 285 with 16 extra bits, distances 30 and 31) are surely present.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "src/lib/inflate64.h"

namespace harkwell {
namespace {

class BitWriter {
 public:
  void bits(std::uint32_t value, int n) {  // least significant bit first
    for (int i = 0; i < n; ++i) put((value >> i) & 1u);
  }
  void huffman(std::uint32_t code, int n) {  // Huffman codes go most significant bit first
    for (int i = n - 1; i >= 0; --i) put((code >> i) & 1u);
  }
  void align() {
    while (used_ != 0) put(0);
  }
  void byte(std::uint8_t b) { bits(b, 8); }
  std::vector<std::uint8_t> bytes;

 private:
  void put(std::uint32_t bit) {
    if (used_ == 0) bytes.push_back(0);
    bytes.back() |= static_cast<std::uint8_t>(bit << used_);
    used_ = (used_ + 1) % 8;
  }
  int used_ = 0;
};

// Fixed-code symbols.
void literal(BitWriter& w, int sym) {
  if (sym < 144) w.huffman(0x30 + sym, 8);
  else if (sym < 256) w.huffman(0x190 + sym - 144, 9);
  else if (sym < 280) w.huffman(sym - 256, 7);
  else w.huffman(0xC0 + sym - 280, 8);
}
void distance(BitWriter& w, int sym) { w.huffman(sym, 5); }

struct Decoded {
  std::vector<std::uint8_t> bytes;
  std::string error;
};

Decoded decode(const std::vector<std::uint8_t>& stream, std::size_t chunk = 7) {
  std::size_t pos = 0;
  InflateSource source = [&](std::uint8_t* buf, std::size_t cap) {
    std::size_t n = std::min({cap, chunk, stream.size() - pos});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(pos), n, buf);
    pos += n;
    return n;
  };
  Decoded out;
  InflateSink sink = [&](const std::uint8_t* d, std::size_t n) { out.bytes.insert(out.bytes.end(), d, d + n); };
  try {
    std::uint64_t total = inflate64(source, sink);
    EXPECT_EQ(total, out.bytes.size());
  } catch (const InflateError& e) {
    out.error = e.what();
  }
  return out;
}

// A stored block of random bytes, then a fixed block with the long codes; the expected
// output is built by plain copying.
struct LongCodesStream {
  std::vector<std::uint8_t> stream;
  std::vector<std::uint8_t> expected;
};

LongCodesStream long_codes_stream() {
  LongCodesStream s;
  std::mt19937 rng(7);
  BitWriter w;
  for (int block = 0; block < 2; ++block) {  // two stored blocks: 2 x 40000 random bytes
    w.bits(0, 1);
    w.bits(0, 2);
    w.align();
    w.bits(40000, 16);
    w.bits(40000 ^ 0xFFFF, 16);
    for (int i = 0; i < 40000; ++i) {
      auto b = static_cast<std::uint8_t>(rng());
      w.byte(b);
      s.expected.push_back(b);
    }
  }
  w.bits(1, 1);  // final, fixed codes
  w.bits(1, 2);
  literal(w, 'x');
  s.expected.push_back('x');
  auto copy = [&](std::uint32_t len, std::uint32_t dist) {
    for (std::uint32_t i = 0; i < len; ++i) s.expected.push_back(s.expected[s.expected.size() - dist]);
  };
  // length 3 + 1000 (code 285), distance 49153 + 5000 (code 31)
  literal(w, 285);
  w.bits(1000, 16);
  distance(w, 31);
  w.bits(5000, 14);
  copy(1003, 54153);
  // length 3 + 65535, the longest, overlapping its own output at distance 32769 (code 30)
  literal(w, 285);
  w.bits(65535, 16);
  distance(w, 30);
  w.bits(0, 14);
  copy(65538, 32769);
  // an ordinary deflate length (258 = code 284: 227 + 31) at distance 1
  literal(w, 284);
  w.bits(31, 5);
  distance(w, 0);
  copy(258, 1);
  literal(w, 256);
  s.stream = std::move(w.bytes);
  return s;
}

TEST(Inflate64, LongLengthAndFarDistanceCodes) {
  auto s = long_codes_stream();
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
    Decoded d = decode(s.stream, chunk);
    ASSERT_EQ(d.error, "") << chunk;
    ASSERT_EQ(d.bytes.size(), s.expected.size()) << chunk;
    EXPECT_TRUE(d.bytes == s.expected) << chunk;
  }
}

TEST(Inflate64, DamagedStreamsFailWithoutCrashing) {
  auto s = long_codes_stream();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stream;
  };
  std::vector<Case> cases;
  cases.push_back({"truncated", {s.stream.begin(), s.stream.end() - 3}});
  cases.push_back({"empty", {}});
  auto bad_len = s.stream;
  bad_len[3] ^= 0x01;  // the first stored block's NLEN no longer complements LEN
  cases.push_back({"stored lengths", bad_len});
  cases.push_back({"reserved block type", {0x07}});
  {
    BitWriter w;  // a fixed block reaching back before the start
    w.bits(1, 1);
    w.bits(1, 2);
    literal(w, 'a');
    literal(w, 257);
    distance(w, 2);
    cases.push_back({"distance too far", w.bytes});
  }
  for (const auto& c : cases) {
    Decoded d = decode(c.stream);
    EXPECT_NE(d.error, "") << c.name;
  }
}

}  // namespace
}  // namespace harkwell

#include "src/lib/inflate64.h"

#include <array>
#include <cstring>
#include <vector>

namespace harkwell {
namespace {

constexpr int kMaxBits = 15;

// Length symbols 257..285; 285 is where Deflate64 differs from deflate (3 + 16 bits).
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,
                                                       15, 17, 19, 23, 27, 31, 35, 43,  51,  59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Distance symbols 0..31; 30 and 31 reach into the 64 KiB window.
constexpr std::array<std::uint32_t, 32> kDistBase = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,    49,    65,    97,    129,   193,
    257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

class BitReader {
 public:
  explicit BitReader(const InflateSource& source) : source_(source), buffer_(1 << 16) {}

  std::uint32_t bits(int n) {
    if (n == 0) return 0;
    ensure(n);
    auto value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
    consume(n);
    return value;
  }

  // At least n (<= 56) bits are buffered afterwards; past the input's end, zero bits stand
  // in until one of them is consumed.
  void ensure(int n) {
    if (count_ < n) refill(n);
  }

  std::uint64_t peek() const { return bits_; }

  void consume(int n) {
    if (n > count_ - padding_) throw InflateError("unexpected end of compressed data");
    bits_ >>= n;
    count_ -= n;
  }

  void align_to_byte() { consume(count_ % 8); }

  // After align_to_byte: n raw bytes, first those still buffered as bits.
  void bytes(std::uint8_t* out, std::size_t n) {
    while (n > 0 && count_ >= 8) {
      *out++ = static_cast<std::uint8_t>(bits(8));
      --n;
    }
    if (n == 0) return;
    // A word-wide refill leaves the next input's bits above count_; they are read here
    // directly instead, so none may stay behind to mix with later refills.
    bits_ = 0;
    while (n > 0) {
      if (pos_ == len_) {
        if (!fill()) throw InflateError("unexpected end of compressed data");
      }
      const std::size_t take = std::min(n, len_ - pos_);
      std::memcpy(out, buffer_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  bool fill() {
    if (at_end_) return false;
    len_ = source_(buffer_.data(), buffer_.size());
    pos_ = 0;
    if (len_ == 0) at_end_ = true;
    return len_ > 0;
  }

  void refill(int n) {
    // Whole words while the buffer holds them: up to 56 bits at once.
    if (len_ - pos_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, buffer_.data() + pos_, 8);  // little-endian, as the bit order is
      bits_ |= word << count_;
      pos_ += static_cast<std::size_t>((63 - count_) >> 3);
      count_ |= 56;
      return;
    }
    while (count_ < n) {
      if (pos_ == len_) fill();
      if (pos_ < len_) {
        bits_ |= std::uint64_t{buffer_[pos_++]} << count_;
      } else {
        padding_ += 8;
      }
      count_ += 8;
    }
  }

  const InflateSource& source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, len_ = 0;
  bool at_end_ = false;
  std::uint64_t bits_ = 0;
  int count_ = 0;    // bits buffered
  int padding_ = 0;  // of which stand-ins past the end
};

// A canonical Huffman code as a table indexed by the next kRootBits input bits; longer
// codes continue in a sub-table per root prefix, indexed by the bits after the root.
class Huffman {
 public:
  static constexpr int kRootBits = 10;

  void build(const std::uint8_t* lengths, int symbols) {
    std::array<int, kMaxBits + 1> count{};
    max_bits_ = 0;
    for (int s = 0; s < symbols; ++s) {
      ++count[lengths[s]];
      if (lengths[s] > max_bits_) max_bits_ = lengths[s];
    }
    count[0] = 0;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) throw InflateError("invalid Huffman code lengths");
    }
    std::array<std::uint32_t, kMaxBits + 2> next{};
    for (int len = 1; len <= kMaxBits; ++len) next[len + 1] = (next[len] + count[len]) << 1;
    if (max_bits_ == 0) max_bits_ = 1;  // an empty code: every lookup fails
    root_bits_ = std::min(max_bits_, kRootBits);
    const std::uint32_t root_size = 1u << root_bits_;

    // Codes in bit-reversed form (the order they are read in), and per root prefix the
    // longest code that continues it.
    std::array<std::uint32_t, 288> reversed{};
    std::vector<std::uint8_t> longest(root_size, 0);
    for (int s = 0; s < symbols; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      const std::uint32_t code = next[len]++;
      std::uint32_t r = 0;
      for (int i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
      reversed[s] = r;
      if (len > root_bits_) {
        auto& l = longest[r & (root_size - 1)];
        l = std::max<std::uint8_t>(l, static_cast<std::uint8_t>(len));
      }
    }
    table_.assign(root_size, Entry{});
    for (std::uint32_t prefix = 0; prefix < root_size; ++prefix) {
      if (longest[prefix] == 0) continue;
      const int sub_bits = longest[prefix] - root_bits_;
      table_[prefix] = Entry{static_cast<std::uint16_t>(table_.size()), 0, static_cast<std::uint8_t>(sub_bits)};
      table_.resize(table_.size() + (std::size_t{1} << sub_bits));
    }
    for (int s = 0; s < symbols; ++s) {
      const int len = lengths[s];
      if (len == 0) continue;
      const Entry e{static_cast<std::uint16_t>(s), static_cast<std::uint8_t>(len), 0};
      const std::uint32_t r = reversed[s];
      if (len <= root_bits_) {
        for (std::uint32_t i = r; i < root_size; i += 1u << len) table_[i] = e;
      } else {
        const Entry& link = table_[r & (root_size - 1)];
        const std::uint32_t size = 1u << link.sub_bits;
        const std::size_t base = link.value;
        for (std::uint32_t i = r >> root_bits_; i < size; i += 1u << (len - root_bits_)) table_[base + i] = e;
      }
    }
  }

  int decode(BitReader& in) const {
    in.ensure(max_bits_);
    const std::uint64_t bits = in.peek();
    const Entry* e = &table_[bits & ((1u << root_bits_) - 1)];
    if (e->sub_bits) e = &table_[e->value + ((bits >> root_bits_) & ((1u << e->sub_bits) - 1))];
    if (e->len == 0) throw InflateError("invalid Huffman code");
    in.consume(e->len);
    return e->value;
  }

 private:
  struct Entry {
    std::uint16_t value = 0;   // the symbol, or where a sub-table starts
    std::uint8_t len = 0;      // the code's whole length; 0: no code (or a link)
    std::uint8_t sub_bits = 0; // a link: the sub-table's index bits
  };
  std::vector<Entry> table_;
  int max_bits_ = 0;
  int root_bits_ = 1;
};

// The output as one run: the last 64 KiB (every distance stays reachable) followed by
// what is not handed to the sink yet, handed in large pieces.
class Window {
 public:
  explicit Window(const InflateSink& sink) : sink_(sink), buffer_(kSize) {}

  void put(std::uint8_t byte) { buffer_[pos_++] = byte; }

  void copy(std::uint32_t distance, std::uint32_t length) {
    if (distance > total_ + (pos_ - start_)) throw InflateError("invalid distance too far back");
    std::uint8_t* to = buffer_.data() + pos_;
    const std::uint8_t* from = to - distance;
    pos_ += length;
    if (distance >= length) {
      std::memcpy(to, from, length);
    } else if (distance >= 8) {
      // Overlapping: every 8-byte step reads bytes already written.
      while (length >= 8) {
        std::memcpy(to, from, 8);
        to += 8;
        from += 8;
        length -= 8;
      }
      while (length-- > 0) *to++ = *from++;
    } else if (distance == 1) {
      std::memset(to, *from, length);
    } else {
      while (length-- > 0) *to++ = *from++;
    }
  }

  // Called between symbols: hands on the output once a piece is full.
  void maybe_flush() {
    if (pos_ >= kFlushAt) flush();
  }

  std::uint64_t finish() {
    if (pos_ > start_) sink_(buffer_.data() + start_, pos_ - start_);
    total_ += pos_ - start_;
    start_ = pos_;
    return total_;
  }

 private:
  void flush() {
    sink_(buffer_.data() + start_, pos_ - start_);
    total_ += pos_ - start_;
    std::memmove(buffer_.data(), buffer_.data() + pos_ - kWindow, kWindow);
    pos_ = start_ = kWindow;
  }

  static constexpr std::size_t kWindow = std::size_t{1} << 16;
  static constexpr std::size_t kFlushAt = kWindow + (std::size_t{1} << 18);
  // Room for the longest match (3 + 65535) and a stored block (65535) past the flush point.
  static constexpr std::size_t kSize = kFlushAt + 2 * 65536;
  const InflateSink& sink_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, start_ = 0;  // the end of the output, and of what the sink has
  std::uint64_t total_ = 0;          // bytes handed to the sink

 public:
  std::uint8_t* reserve(std::size_t n) {
    std::uint8_t* at = buffer_.data() + pos_;
    pos_ += n;
    return at;
  }
};

void read_dynamic_codes(BitReader& in, Huffman& litlen, Huffman& dist) {
  int nlit = static_cast<int>(in.bits(5)) + 257;
  int ndist = static_cast<int>(in.bits(5)) + 1;
  int ncode = static_cast<int>(in.bits(4)) + 4;
  if (nlit > 286) throw InflateError("too many length/literal symbols");
  std::array<std::uint8_t, 19> code_lengths{};
  for (int i = 0; i < ncode; ++i) code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(in.bits(3));
  Huffman lengths_code;
  lengths_code.build(code_lengths.data(), 19);

  std::array<std::uint8_t, 286 + 32> lengths{};
  int n = 0;
  while (n < nlit + ndist) {
    int sym = lengths_code.decode(in);
    if (sym < 16) {
      lengths[n++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t value = 0;
    int repeat = 0;
    if (sym == 16) {
      if (n == 0) throw InflateError("invalid bit length repeat");
      value = lengths[n - 1];
      repeat = 3 + static_cast<int>(in.bits(2));
    } else if (sym == 17) {
      repeat = 3 + static_cast<int>(in.bits(3));
    } else {
      repeat = 11 + static_cast<int>(in.bits(7));
    }
    if (n + repeat > nlit + ndist) throw InflateError("invalid bit length repeat");
    while (repeat-- > 0) lengths[n++] = value;
  }
  if (lengths[256] == 0) throw InflateError("invalid code -- missing end-of-block");
  litlen.build(lengths.data(), nlit);
  dist.build(lengths.data() + nlit, ndist);
}

void inflate_block(BitReader& in, Window& out, const Huffman& litlen, const Huffman& dist) {
  for (;;) {
    out.maybe_flush();
    int sym = litlen.decode(in);
    if (sym < 256) {
      out.put(static_cast<std::uint8_t>(sym));
    } else if (sym == 256) {
      return;
    } else {
      sym -= 257;
      if (sym >= 29) throw InflateError("invalid literal/length code");
      std::uint32_t length = kLengthBase[sym] + in.bits(kLengthExtra[sym]);
      int dsym = dist.decode(in);
      std::uint32_t distance = kDistBase[dsym] + in.bits(kDistExtra[dsym]);
      out.copy(distance, length);
    }
  }
}

}  // namespace

std::uint64_t inflate64(const InflateSource& source, const InflateSink& sink) {
  BitReader in(source);
  Window out(sink);
  Huffman fixed_litlen, fixed_dist;
  bool fixed_built = false;
  Huffman litlen, dist;
  bool final = false;
  while (!final) {
    out.maybe_flush();
    final = in.bits(1) != 0;
    switch (in.bits(2)) {
      case 0: {
        in.align_to_byte();
        std::uint32_t len = in.bits(16);
        std::uint32_t nlen = in.bits(16);
        if ((len ^ 0xFFFFu) != nlen) throw InflateError("invalid stored block lengths");
        in.bytes(out.reserve(len), len);
        break;
      }
      case 1: {
        if (!fixed_built) {
          std::array<std::uint8_t, 288> l{};
          for (int i = 0; i < 144; ++i) l[i] = 8;
          for (int i = 144; i < 256; ++i) l[i] = 9;
          for (int i = 256; i < 280; ++i) l[i] = 7;
          for (int i = 280; i < 288; ++i) l[i] = 8;
          fixed_litlen.build(l.data(), 288);
          std::array<std::uint8_t, 32> d;
          d.fill(5);
          fixed_dist.build(d.data(), 32);
          fixed_built = true;
        }
        inflate_block(in, out, fixed_litlen, fixed_dist);
        break;
      }
      case 2:
        read_dynamic_codes(in, litlen, dist);
        inflate_block(in, out, litlen, dist);
        break;
      default:
        throw InflateError("invalid block type");
    }
  }
  return out.finish();
}

}  // namespace harkwell

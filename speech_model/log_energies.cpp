#include <cstdint>
#include <cstring>

#include "speech_model/features.h"
#include "speech_model/lanes.h"

namespace harkwell::speech {
namespace {

constexpr float kLogFloor = 1e-10f;

using QuadBits = std::uint32_t __attribute__((vector_size(sizeof(Quad))));
using QuadDoubles = double __attribute__((vector_size(kQuad * sizeof(double))));

// ln(max(x, 1e-10)) of each value in place, count a multiple of four. Worked in double
// precision and rounded once, so the result is the correctly rounded logarithm but in rare
// near-ties: std::log's float overload agrees on all but about 2 in 10,000 inputs, and there by
// one ulp. +inf and NaN pass through.
__attribute__((target_clones("avx2", "default"))) void log_floored(float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; i += kQuad) {
    Quad x = load_quad(values + i);
    const Quad floor = Quad{} + kLogFloor;
    x = x < floor ? floor : x;  // std::max's test: NaN stays NaN

    // x = 2^k * m with m in [sqrt(1/2), sqrt(2)): k from the exponent bits, counted from the bits
    // of sqrt(1/2) so that m lands around 1.
    constexpr std::uint32_t kSqrtHalfBits = 0x3f3504f3;
    const QuadBits bits = reinterpret_cast<QuadBits>(x);
    const QuadInts k = reinterpret_cast<QuadInts>(bits - kSqrtHalfBits) >> 23;
    const Quad m = reinterpret_cast<Quad>(bits - (reinterpret_cast<QuadBits>(k) << 23));

    // ln(m) = 2 atanh(s) = 2 (s + s^3/3 + s^5/5 + ...) with s = (m - 1) / (m + 1), |s| < 0.172:
    // the terms up to s^13 leave a relative error near 2^-39.
    const QuadDoubles md = __builtin_convertvector(m, QuadDoubles);
    const QuadDoubles s = (md - 1.0) / (md + 1.0);
    const QuadDoubles z = s * s;
    const QuadDoubles series =
        ((((((2.0 / 13) * z + 2.0 / 11) * z + 2.0 / 9) * z + 2.0 / 7) * z + 2.0 / 5) * z + 2.0 / 3) * z + 2.0;
    constexpr double kLn2 = 0.69314718055994530942;
    const QuadDoubles ln = s * series + __builtin_convertvector(k, QuadDoubles) * kLn2;
    const Quad out = __builtin_convertvector(ln, Quad);
    // Infinity and NaN have every exponent bit set; they keep their bits.
    constexpr std::uint32_t kExponent = 0x7f800000;
    const QuadBits special = reinterpret_cast<QuadBits>((bits & kExponent) == kExponent);
    const QuadBits result = (special & bits) | (~special & reinterpret_cast<QuadBits>(out));
    store_quad(values + i, reinterpret_cast<Quad>(result));
  }
}

}  // namespace

void log_mel_energies(float* values, std::size_t n) {
  const std::size_t whole = n / kQuad * kQuad;
  log_floored(values, whole);
  if (whole == n) return;
  float tail[kQuad] = {};
  std::memcpy(tail, values + whole, (n - whole) * sizeof(float));
  log_floored(tail, kQuad);
  std::memcpy(values + whole, tail, (n - whole) * sizeof(float));
}

void log_mel_energies(std::vector<float>& energies) { log_mel_energies(energies.data(), energies.size()); }

}  // namespace harkwell::speech

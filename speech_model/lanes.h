// Small float vectors (GCC vector extensions) for the log-mel features' loops. Quad is one SSE
// register, where selects and shuffles compile to single instructions; Lanes, eight floats, is a
// pair of them on baseline x86-64, for plain arithmetic only (wider selects and shuffles fall back
// to single lanes without AVX). The hottest loops are also built for AVX2 (target_clones), where
// a Lanes value is one register; both builds do the same operations in the same order, without
// fused multiply-adds, so they give the same bits. Values move in and out with memcpy, as the
// types ask for more alignment than the buffers have, and no function passes Lanes by value
// (without AVX that has had two ABIs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace harkwell::speech {

inline constexpr std::size_t kLanes = 8;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

inline constexpr std::size_t kQuad = 4;
using Quad = float __attribute__((vector_size(kQuad * sizeof(float))));
using QuadInts = std::int32_t __attribute__((vector_size(sizeof(Quad))));

inline Quad load_quad(const float* p) {
  Quad v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store_quad(float* p, Quad v) { std::memcpy(p, &v, sizeof v); }

// out[c * out_stride + r] = in[r * in_stride + c] for a 4 x 4 block.
inline void transpose_quads(const float* in, std::size_t in_stride, float* out, std::size_t out_stride) {
  const Quad r0 = load_quad(in), r1 = load_quad(in + in_stride);
  const Quad r2 = load_quad(in + 2 * in_stride), r3 = load_quad(in + 3 * in_stride);
  const Quad low01 = __builtin_shuffle(r0, r1, QuadInts{0, 4, 1, 5});
  const Quad low23 = __builtin_shuffle(r2, r3, QuadInts{0, 4, 1, 5});
  const Quad high01 = __builtin_shuffle(r0, r1, QuadInts{2, 6, 3, 7});
  const Quad high23 = __builtin_shuffle(r2, r3, QuadInts{2, 6, 3, 7});
  store_quad(out, __builtin_shuffle(low01, low23, QuadInts{0, 1, 4, 5}));
  store_quad(out + out_stride, __builtin_shuffle(low01, low23, QuadInts{2, 3, 6, 7}));
  store_quad(out + 2 * out_stride, __builtin_shuffle(high01, high23, QuadInts{0, 1, 4, 5}));
  store_quad(out + 3 * out_stride, __builtin_shuffle(high01, high23, QuadInts{2, 3, 6, 7}));
}

}  // namespace harkwell::speech

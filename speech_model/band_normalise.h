// Per-band normalisation of log-mel energies over time: each band's mean and population
// deviation, with plain single-precision sums in frame order, then every value becomes
// (x - mean) / max(deviation, 1e-10). Used by features.cpp within one call; single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech_model/features.h"

namespace harkwell::speech {

// Each band's sum over the frames added so far, and whether all its values are equal.
class BandSums {
 public:
  explicit BandSums(std::size_t bands);

  // One frame's value of every band; frames come in time order.
  void add(const float* frame);

  // Mean and scale per band over the frames added: (x - mean) / scale normalises.
  std::vector<float> means() const;
  float scale(std::size_t band, float squared_deviations) const;
  std::size_t frames() const { return frames_; }

 private:
  std::size_t frames_ = 0;
  std::vector<float> sum_;
  std::vector<float> first_;
  std::vector<std::int32_t> constant_;  // all bits set while every value equals the first
};

// Normalises the features in place: M x T when band_major, else T x M; sums holds all T frames.
void normalise_bands(Matrix& mel, const BandSums& sums, bool band_major);

}  // namespace harkwell::speech

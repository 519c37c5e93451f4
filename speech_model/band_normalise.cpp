#include "speech_model/band_normalise.h"

#include <algorithm>
#include <cmath>

#include "speech_model/lanes.h"

namespace harkwell::speech {
namespace {

constexpr float kStdFloor = 1e-10f;

// Bands by frames: four rows side by side, so each row's sum of squares runs in frame order on
// its own lane; each group is scaled while its rows are still in cache.
void normalise_band_major(Matrix& mel, const BandSums& sums) {
  const std::size_t bands = mel.rows, frames = mel.cols;
  const std::vector<float> mean = sums.means();
  for (std::size_t m0 = 0; m0 < bands; m0 += kQuad) {
    const std::size_t group = std::min(kQuad, bands - m0);
    const float* rows[kQuad];
    Quad mu{};
    for (std::size_t j = 0; j < kQuad; ++j) {
      const std::size_t m = m0 + std::min(j, group - 1);  // spare lanes repeat the last row
      rows[j] = mel.data.data() + m * frames;
      mu[j] = mean[m];
    }
    Quad squares{};
    for (std::size_t t = 0; t < frames; ++t) {
      const Quad d = Quad{rows[0][t], rows[1][t], rows[2][t], rows[3][t]} - mu;
      squares += d * d;
    }
    for (std::size_t j = 0; j < group; ++j) {
      const float scale = sums.scale(m0 + j, squares[j]);
      float* row = mel.data.data() + (m0 + j) * frames;
      std::size_t t = 0;
      for (; t + kLanes <= frames; t += kLanes) {
        Lanes v;
        std::memcpy(&v, row + t, sizeof v);
        v = (v - mu[j]) / scale;
        std::memcpy(row + t, &v, sizeof v);
      }
      for (; t < frames; ++t) row[t] = (row[t] - mu[j]) / scale;
    }
  }
}

// Frames by bands: both passes walk the rows, eight bands side by side while they last.
void normalise_frames_first(Matrix& mel, const BandSums& sums) {
  const std::size_t frames = mel.rows, bands = mel.cols;
  const std::size_t wide = bands / kLanes * kLanes;
  const std::vector<float> mean = sums.means();
  std::vector<float> squares(bands, 0.0f);
  for (std::size_t t = 0; t < frames; ++t) {
    const float* row = mel.data.data() + t * bands;
    for (std::size_t m = 0; m < wide; m += kLanes) {
      Lanes v, mu, acc;
      std::memcpy(&v, row + m, sizeof v);
      std::memcpy(&mu, mean.data() + m, sizeof mu);
      std::memcpy(&acc, squares.data() + m, sizeof acc);
      const Lanes d = v - mu;
      acc += d * d;
      std::memcpy(squares.data() + m, &acc, sizeof acc);
    }
    for (std::size_t m = wide; m < bands; ++m) {
      const float d = row[m] - mean[m];
      squares[m] += d * d;
    }
  }
  std::vector<float> scale(bands);
  for (std::size_t m = 0; m < bands; ++m) scale[m] = sums.scale(m, squares[m]);
  for (std::size_t t = 0; t < frames; ++t) {
    float* row = mel.data.data() + t * bands;
    for (std::size_t m = 0; m < wide; m += kLanes) {
      Lanes v, mu, sc;
      std::memcpy(&v, row + m, sizeof v);
      std::memcpy(&mu, mean.data() + m, sizeof mu);
      std::memcpy(&sc, scale.data() + m, sizeof sc);
      v = (v - mu) / sc;
      std::memcpy(row + m, &v, sizeof v);
    }
    for (std::size_t m = wide; m < bands; ++m) row[m] = (row[m] - mean[m]) / scale[m];
  }
}

}  // namespace

BandSums::BandSums(std::size_t bands) : sum_(bands, 0.0f), first_(bands), constant_(bands, -1) {}

void BandSums::add(const float* frame) {
  if (frames_ == 0) std::copy(frame, frame + first_.size(), first_.begin());
  ++frames_;
  const std::size_t bands = sum_.size();
  std::size_t m = 0;
  for (; m + kQuad <= bands; m += kQuad) {
    const Quad v = load_quad(frame + m);
    store_quad(sum_.data() + m, load_quad(sum_.data() + m) + v);
    QuadInts same;
    std::memcpy(&same, constant_.data() + m, sizeof same);
    same &= v == load_quad(first_.data() + m);
    std::memcpy(constant_.data() + m, &same, sizeof same);
  }
  for (; m < bands; ++m) {
    sum_[m] += frame[m];
    if (frame[m] != first_[m]) constant_[m] = 0;
  }
}

// A constant band is all zeros: its rounded mean can differ from the value by an ulp, which the
// tiny deviation would blow up to +-1, so it takes the value itself as mean (and 1 as scale).
std::vector<float> BandSums::means() const {
  std::vector<float> mean(sum_.size());
  const float count = static_cast<float>(frames_);
  for (std::size_t m = 0; m < mean.size(); ++m) mean[m] = constant_[m] ? first_[m] : sum_[m] / count;
  return mean;
}

float BandSums::scale(std::size_t band, float squared_deviations) const {
  if (constant_[band]) return 1.0f;
  return std::max(std::sqrt(squared_deviations / static_cast<float>(frames_)), kStdFloor);
}

void normalise_bands(Matrix& mel, const BandSums& sums, bool band_major) {
  if (band_major) normalise_band_major(mel, sums);
  else normalise_frames_first(mel, sums);
}

}  // namespace harkwell::speech

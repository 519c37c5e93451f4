#include "speech_model/features.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <fftw3.h>
#include <fmt/format.h>

namespace harkwell::speech {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kLogFloor = 1e-10f;
constexpr float kStdFloor = 1e-10f;

// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};

class RealFft {
 public:
  explicit RealFft(std::size_t n)
      : n_(n),
        in_(static_cast<float*>(fftwf_malloc(sizeof(float) * n))),
        out_(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)))) {
    if (!in_ || !out_) throw std::bad_alloc();
    std::lock_guard lock(fftw_planner_mutex());
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in_.get(), out_.get(), FFTW_ESTIMATE);
    if (!plan_) throw SpeechModelError::audio(fmt::format("Failed to plan an FFT of length {}", n));
  }
  ~RealFft() {
    std::lock_guard lock(fftw_planner_mutex());
    fftwf_destroy_plan(plan_);
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  float* input() { return in_.get(); }
  const fftwf_complex* output() const { return out_.get(); }
  void execute() { fftwf_execute(plan_); }
  std::size_t size() const { return n_; }

 private:
  std::size_t n_;
  std::unique_ptr<float, FftwFree> in_;
  std::unique_ptr<fftwf_complex, FftwFree> out_;
  fftwf_plan plan_ = nullptr;
};

// One triangular filter, stored as its non-zero run of bins.
struct Triangle {
  std::size_t first_bin = 0;
  std::vector<float> weights;
};

std::vector<Triangle> mel_filter_bank(const PreprocessorConfig& c) {
  const std::size_t bins = c.n_fft / 2 + 1;
  const float rate = static_cast<float>(c.sampling_rate);
  const float highest = 2595.0f * std::log10(1.0f + (0.5f * rate) / 700.0f);
  const std::vector<float> edges = mel_filter_frequencies(0.0f, highest, c.feature_size);

  std::vector<Triangle> bank(c.feature_size);
  for (std::size_t m = 0; m < c.feature_size; ++m) {
    const float lo = edges[m], mid = edges[m + 1], hi = edges[m + 2];
    std::vector<float> dense(bins, 0.0f);
    for (std::size_t k = 0; k < bins; ++k) {
      const float f = static_cast<float>(k) * rate / static_cast<float>(c.n_fft);
      if (lo <= f && f <= mid) {
        dense[k] = (f - lo) / (mid - lo);
      } else if (mid < f && f <= hi) {
        dense[k] = (hi - f) / (hi - mid);
      }
    }
    // Zero weights outside the run add exact zeros in a dense product, so skipping them
    // changes no sum.
    std::size_t first = 0;
    while (first < bins && dense[first] == 0.0f) ++first;
    std::size_t last = bins;
    while (last > first && dense[last - 1] == 0.0f) --last;
    bank[m].first_bin = first;
    bank[m].weights.assign(dense.begin() + static_cast<std::ptrdiff_t>(first),
                           dense.begin() + static_cast<std::ptrdiff_t>(last));
  }
  return bank;
}

// Frames go through the filter bank eight at a time, one frame per lane, so every
// band's sum is a vector operation while each lane adds its terms in the order a single
// frame would (the same bits as frame by frame).
constexpr std::size_t kLanes = 8;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// out[i] = a[i] * b[i], eight at a time.
void multiply(const float* a, const float* b, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes va, vb;
    std::memcpy(&va, a + i, sizeof va);
    std::memcpy(&vb, b + i, sizeof vb);
    va *= vb;
    std::memcpy(out + i, &va, sizeof va);
  }
  for (; i < n; ++i) out[i] = a[i] * b[i];
}

// A constant band is all zeros: its rounded mean can differ from the value by an ulp, which
// the tiny deviation would blow up to +-1. Otherwise (x - mean) / max(std, floor).
struct BandStats {
  bool constant;
  float mean, scale;
};

// Normalised log-mel energies, M x T (band_major) or T x M.
Matrix mel_features(std::vector<float> samples, uint32_t sample_rate, uint16_t channels,
                    const PreprocessorConfig& c, bool band_major) {
  if (sample_rate != c.sampling_rate) {
    throw SpeechModelError::audio(fmt::format(
        "Audio sample rate {} doesn't match expected {}. Please resample your audio first.", sample_rate,
        c.sampling_rate));
  }
  std::vector<float> x = mix_down(std::move(samples), channels);
  const std::size_t win = c.win_length;
  const std::size_t hop = c.hop_length;
  if (x.size() < win) {
    throw SpeechModelError::audio(fmt::format(
        "Audio too short: {} samples, at least {} are needed for one frame", x.size(), win));
  }
  const std::size_t frames = (x.size() - win) / hop + 1;
  const std::size_t bands = c.feature_size;

  // Pre-emphasis in place, walking backwards so every step sees the unfiltered previous sample.
  for (std::size_t n = x.size() - 1; n > 0; --n) x[n] = x[n] - c.preemphasis * x[n - 1];

  std::vector<float> window(win);
  const float denom = static_cast<float>(win - 1);
  for (std::size_t i = 0; i < win; ++i) {
    window[i] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) / denom);
  }

  const std::vector<Triangle> bank = mel_filter_bank(c);
  RealFft fft(c.n_fft);
  const std::size_t used = std::min(win, fft.size());
  const std::size_t bins = c.n_fft / 2 + 1;
  // Power of bin k of the batch's frame f at [k * kLanes + f]; lanes past the last frame stay 0.
  std::vector<Lanes> power(bins, Lanes{});

  Matrix mel{band_major ? bands : frames, band_major ? frames : bands, {}};
  mel.data.resize(bands * frames);
  float* in = fft.input();
  std::fill(in, in + fft.size(), 0.0f);  // the tail past the window stays zero for every frame
  for (std::size_t t0 = 0; t0 < frames; t0 += kLanes) {
    const std::size_t batch = std::min(kLanes, frames - t0);
    if (batch < kLanes)
      for (auto& p : power) p = Lanes{};  // a last, short batch: no earlier frames in the unused lanes
    for (std::size_t f = 0; f < batch; ++f) {
      multiply(x.data() + (t0 + f) * hop, window.data(), in, used);
      fft.execute();
      const fftwf_complex* out = fft.output();
      // The power straight from the parts (no magnitude taken and squared again).
      for (std::size_t k = 0; k < bins; ++k) power[k][f] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
    }
    for (std::size_t m = 0; m < bands; ++m) {
      const Triangle& tri = bank[m];
      const Lanes* p = power.data() + tri.first_bin;
      Lanes acc{};
      for (std::size_t j = 0; j < tri.weights.size(); ++j) acc += tri.weights[j] * p[j];
      for (std::size_t f = 0; f < batch; ++f) {
        const float v = std::log(std::max(acc[f], kLogFloor));
        if (band_major) mel.data[m * frames + t0 + f] = v;
        else mel.data[(t0 + f) * bands + m] = v;
      }
    }
  }

  // Each band's statistics over its frames, summed in frame order.
  const float count = static_cast<float>(frames);
  std::vector<BandStats> stats(bands);
  if (band_major) {
    for (std::size_t m = 0; m < bands; ++m) {
      const float* row = mel.data.data() + m * frames;
      BandStats& st = stats[m];
      st.constant = std::all_of(row, row + frames, [&](float v) { return v == row[0]; });
      if (st.constant) continue;
      float sum = 0.0f;
      for (std::size_t t = 0; t < frames; ++t) sum += row[t];
      st.mean = sum / count;
      float squares = 0.0f;
      for (std::size_t t = 0; t < frames; ++t) {
        const float d = row[t] - st.mean;
        squares += d * d;
      }
      st.scale = std::max(std::sqrt(squares / count), kStdFloor);
    }
    for (std::size_t m = 0; m < bands; ++m) {
      float* row = mel.data.data() + m * frames;
      const BandStats& st = stats[m];
      if (st.constant) std::fill(row, row + frames, 0.0f);
      else
        for (std::size_t t = 0; t < frames; ++t) row[t] = (row[t] - st.mean) / st.scale;
    }
    return mel;
  }
  // Frames by bands: every pass walks the rows, all bands side by side.
  std::vector<float> sum(bands, 0.0f), squares(bands, 0.0f), first(mel.data.begin(),
                                                                   mel.data.begin() + static_cast<std::ptrdiff_t>(bands));
  std::vector<std::uint8_t> constant(bands, 1);
  // Eight bands at a time while they last (each band's sum still in frame order).
  const std::size_t wide = bands / kLanes * kLanes;
  for (std::size_t t = 0; t < frames; ++t) {
    const float* row = mel.data.data() + t * bands;
    for (std::size_t m = 0; m < wide; m += kLanes) {
      Lanes v, acc;
      std::memcpy(&v, row + m, sizeof v);
      std::memcpy(&acc, sum.data() + m, sizeof acc);
      acc += v;
      std::memcpy(sum.data() + m, &acc, sizeof acc);
    }
    for (std::size_t m = wide; m < bands; ++m) sum[m] += row[m];
    for (std::size_t m = 0; m < bands; ++m) constant[m] &= static_cast<std::uint8_t>(row[m] == first[m]);
  }
  std::vector<float> mean(bands);
  for (std::size_t m = 0; m < bands; ++m) mean[m] = sum[m] / count;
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
  for (std::size_t m = 0; m < bands; ++m) scale[m] = std::max(std::sqrt(squares[m] / count), kStdFloor);
  for (std::size_t t = 0; t < frames; ++t) {
    float* row = mel.data.data() + t * bands;
    for (std::size_t m = 0; m < bands; ++m) row[m] = constant[m] ? 0.0f : (row[m] - mean[m]) / scale[m];
  }
  return mel;
}

}  // namespace

std::vector<float> mix_down(std::vector<float> samples, uint16_t channels) {
  if (channels <= 1) return samples;
  const std::size_t n = channels;
  const float divisor = static_cast<float>(channels);
  std::vector<float> mono;
  mono.reserve((samples.size() + n - 1) / n);
  for (std::size_t i = 0; i < samples.size(); i += n) {
    float sum = 0.0f;
    for (std::size_t k = i; k < std::min(i + n, samples.size()); ++k) sum += samples[k];
    mono.push_back(sum / divisor);
  }
  return mono;
}

std::vector<float> mel_filter_frequencies(float lowest_mel, float highest_mel, std::size_t bands) {
  std::vector<float> out(bands + 2);
  const float steps = static_cast<float>(bands + 1);
  for (std::size_t i = 0; i < bands + 2; ++i) {
    const float mel = lowest_mel + (highest_mel - lowest_mel) * static_cast<float>(i) / steps;
    out[i] = 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
  }
  return out;
}

void log_mel_energies(std::vector<float>& energies) {
  for (float& x : energies) x = std::log(std::max(x, kLogFloor));
}

Matrix compute_mel_features_band_major(std::vector<float> samples, uint32_t sample_rate,
                                       uint16_t channels, const PreprocessorConfig& config) {
  return mel_features(std::move(samples), sample_rate, channels, config, true);
}

Matrix compute_mel_features(std::vector<float> samples, uint32_t sample_rate, uint16_t channels,
                            const PreprocessorConfig& config) {
  return mel_features(std::move(samples), sample_rate, channels, config, false);
}

}  // namespace harkwell::speech

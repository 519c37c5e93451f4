#include "speech_model/features.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include <fftw3.h>
#include <fmt/format.h>

#include "speech_model/band_normalise.h"
#include "speech_model/lanes.h"

namespace harkwell::speech {
namespace {

constexpr float kTwoPi = 6.2831855f;

// FFTW's planner is not thread-safe; executing a finished plan is.
std::mutex& fftw_planner_mutex() {
  static std::mutex m;
  return m;
}

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};

// Real FFTs of one length for a batch of frames: one plan, run on each frame's own pair of
// buffers. Each output is n / 2 + 1 complex values, interleaved real and imaginary parts.
class RealFfts {
 public:
  RealFfts(std::size_t n, std::size_t count)
      : n_(n),
        // Each output starts on a 32-byte boundary, the alignment the plan was made for.
        out_stride_((n / 2 + 1 + 3) / 4 * 4),
        in_(static_cast<float*>(fftwf_malloc(sizeof(float) * n * count))),
        out_(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * out_stride_ * count))) {
    if (!in_ || !out_) throw std::bad_alloc();
    // Past the window every input stays zero.
    std::fill(in_.get(), in_.get() + n * count, 0.0f);
    std::fill(output(0), output(0) + 2 * out_stride_ * count, 0.0f);
    std::lock_guard lock(fftw_planner_mutex());
    plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n), in_.get(), out_.get(), FFTW_ESTIMATE);
    if (!plan_) throw SpeechModelError::audio(fmt::format("Failed to plan an FFT of length {}", n));
  }
  ~RealFfts() {
    std::lock_guard lock(fftw_planner_mutex());
    fftwf_destroy_plan(plan_);
  }
  RealFfts(const RealFfts&) = delete;
  RealFfts& operator=(const RealFfts&) = delete;

  std::size_t size() const { return n_; }
  float* input(std::size_t i) { return in_.get() + i * n_; }
  float* output(std::size_t i) { return reinterpret_cast<float*>(out_.get() + i * out_stride_); }
  void execute(std::size_t i) { fftwf_execute_dft_r2c(plan_, input(i), out_.get() + i * out_stride_); }

 private:
  std::size_t n_;
  std::size_t out_stride_;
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

// The first `length` values of a symmetric Hann window of `points` values.
std::vector<float> hann_window(std::size_t length, std::size_t points) {
  std::vector<float> window(length);
  const float denom = static_cast<float>(points - 1);
  for (std::size_t i = 0; i < length; ++i) {
    window[i] = 0.5f - 0.5f * std::cos(kTwoPi * static_cast<float>(i) / denom);
  }
  return window;
}

// A frame's FFT input: y[start + i] * w[i] for the window's length, y being the pre-emphasised
// signal (y[n] = x[n] - a * x[n - 1], y[0] = x[0]) worked out here from the samples it reads.
__attribute__((target_clones("avx2", "default"))) void window_frame(const float* x, std::size_t start,
                                                                    const std::vector<float>& window, float a,
                                                                    float* in) {
  const std::size_t n = window.size();
  const float* w = window.data();
  std::size_t i = 0;
  if (start == 0) {
    in[0] = x[0] * w[0];
    i = 1;
  }
  const float* s = x + start;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes now, before, weight;
    std::memcpy(&now, s + i, sizeof now);
    std::memcpy(&before, s + i - 1, sizeof before);
    std::memcpy(&weight, w + i, sizeof weight);
    const Lanes y = (now - a * before) * weight;
    std::memcpy(in + i, &y, sizeof y);
  }
  for (; i < n; ++i) in[i] = (s[i] - a * s[i - 1]) * w[i];
}

// Powers of bins k, k + 1 of two frames, (k a, k + 1 a, k b, k + 1 b), from the spectra's
// interleaved parts (re, im, re, im of the two bins).
Quad bin_pair_power(const float* a, const float* b) {
  const Quad a2 = load_quad(a) * load_quad(a), b2 = load_quad(b) * load_quad(b);
  return __builtin_shuffle(a2, b2, QuadInts{0, 2, 4, 6}) + __builtin_shuffle(a2, b2, QuadInts{1, 3, 5, 7});
}

// The power re^2 + im^2 of every bin of the batch's spectra, bin k of frame f at
// [k * kLanes + f]: two bins of four frames at a time, the frames turned into lanes.
__attribute__((target_clones("avx2", "default"))) void batch_power(const float* const* spectra, std::size_t bins,
                                                                   float* power) {
  std::size_t k = 0;
  for (; k + 2 <= bins; k += 2) {
    for (std::size_t f = 0; f < kLanes; f += kQuad) {
      const Quad front = bin_pair_power(spectra[f] + 2 * k, spectra[f + 1] + 2 * k);
      const Quad back = bin_pair_power(spectra[f + 2] + 2 * k, spectra[f + 3] + 2 * k);
      store_quad(power + k * kLanes + f, __builtin_shuffle(front, back, QuadInts{0, 2, 4, 6}));
      store_quad(power + (k + 1) * kLanes + f, __builtin_shuffle(front, back, QuadInts{1, 3, 5, 7}));
    }
  }
  for (; k < bins; ++k) {
    for (std::size_t f = 0; f < kLanes; ++f) {
      const float* bin = spectra[f] + 2 * k;
      power[k * kLanes + f] = bin[0] * bin[0] + bin[1] * bin[1];
    }
  }
}

// Mel energies of the batch's frames, band m's at [m * kLanes + f]. Every band's sum is a vector
// operation while each lane adds its terms in the order a single frame would.
__attribute__((target_clones("avx2", "default"))) void batch_energies(const std::vector<Triangle>& bank,
                                                                      const float* power, float* energy) {
  for (std::size_t m = 0; m < bank.size(); ++m) {
    const Triangle& tri = bank[m];
    const float* p = power + tri.first_bin * kLanes;
    Lanes acc{};
    for (const float w : tri.weights) {
      Lanes bin;
      std::memcpy(&bin, p, sizeof bin);
      acc += w * bin;
      p += kLanes;
    }
    std::memcpy(energy + m * kLanes, &acc, sizeof acc);
  }
}

// frames[f * bands + m] = energy[m * kLanes + f] for the batch's frames.
void energies_by_frame(const float* energy, std::size_t bands, float* frames) {
  std::size_t m = 0;
  for (; m + kQuad <= bands; m += kQuad) {
    for (std::size_t f = 0; f < kLanes; f += kQuad) {
      transpose_quads(energy + m * kLanes + f, kLanes, frames + f * bands + m, bands);
    }
  }
  for (; m < bands; ++m) {
    for (std::size_t f = 0; f < kLanes; ++f) frames[f * bands + m] = energy[m * kLanes + f];
  }
}

// Normalised log-mel energies, M x T (band_major) or T x M.
Matrix mel_features(std::vector<float> samples, uint32_t sample_rate, uint16_t channels,
                    const PreprocessorConfig& c, bool band_major) {
  if (sample_rate != c.sampling_rate) {
    throw SpeechModelError::audio(fmt::format(
        "Audio sample rate {} doesn't match expected {}. Please resample your audio first.", sample_rate,
        c.sampling_rate));
  }
  const std::vector<float> x = mix_down(std::move(samples), channels);
  const std::size_t win = c.win_length;
  const std::size_t hop = c.hop_length;
  if (x.size() < win) {
    throw SpeechModelError::audio(fmt::format(
        "Audio too short: {} samples, at least {} are needed for one frame", x.size(), win));
  }
  const std::size_t frames = (x.size() - win) / hop + 1;
  const std::size_t bands = c.feature_size;
  const std::size_t bins = c.n_fft / 2 + 1;

  // Frames go through the FFT, the filter bank and the logarithm eight at a time.
  RealFfts fft(c.n_fft, kLanes);
  const std::vector<float> window = hann_window(std::min<std::size_t>(win, fft.size()), win);
  const std::vector<Triangle> bank = mel_filter_bank(c);
  std::array<const float*, kLanes> spectra;
  for (std::size_t f = 0; f < kLanes; ++f) spectra[f] = fft.output(f);
  std::vector<float> power(bins * kLanes);
  std::vector<float> energy(bands * kLanes);  // then their logarithms
  std::vector<float> by_frame(kLanes * bands);

  Matrix mel{band_major ? bands : frames, band_major ? frames : bands, {}};
  mel.data.resize(bands * frames);
  BandSums sums(bands);
  for (std::size_t t0 = 0; t0 < frames; t0 += kLanes) {
    const std::size_t batch = std::min(kLanes, frames - t0);
    for (std::size_t f = 0; f < batch; ++f) {
      window_frame(x.data(), (t0 + f) * hop, window, c.preemphasis, fft.input(f));
      fft.execute(f);
    }
    batch_power(spectra.data(), bins, power.data());  // lanes past a short last batch hold stale frames
    batch_energies(bank, power.data(), energy.data());
    log_mel_energies(energy.data(), energy.size());
    energies_by_frame(energy.data(), bands, by_frame.data());
    for (std::size_t f = 0; f < batch; ++f) {
      const float* values = by_frame.data() + f * bands;
      sums.add(values);
      if (!band_major) std::memcpy(mel.data.data() + (t0 + f) * bands, values, bands * sizeof(float));
    }
    if (band_major) {
      for (std::size_t m = 0; m < bands; ++m) {
        float* row = mel.data.data() + m * frames + t0;
        const float* values = energy.data() + m * kLanes;
        if (batch == kLanes) {
          store_quad(row, load_quad(values));
          store_quad(row + kQuad, load_quad(values + kQuad));
        } else {
          std::copy(values, values + batch, row);
        }
      }
    }
  }
  normalise_bands(mel, sums, band_major);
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

Matrix compute_mel_features_band_major(std::vector<float> samples, uint32_t sample_rate,
                                       uint16_t channels, const PreprocessorConfig& config) {
  return mel_features(std::move(samples), sample_rate, channels, config, true);
}

Matrix compute_mel_features(std::vector<float> samples, uint32_t sample_rate, uint16_t channels,
                            const PreprocessorConfig& config) {
  return mel_features(std::move(samples), sample_rate, channels, config, false);
}

}  // namespace harkwell::speech

// Log-mel features: normalised log energies of mel bands, one row per 10 ms frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "speech_model/model.h"

namespace harkwell::speech {

// std::allocator, except that growing a vector leaves the new elements unset where it would
// zero them: for buffers whose every element is written next (a value given to the constructor,
// resize or assign is still copied in).
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using FloatBuffer = std::vector<float, UninitialisedAllocator<float>>;

// A dense row-major matrix of 32-bit floats. FloatBuffer(n) holds n unset values: give a value
// (FloatBuffer(n, 0.0f)) unless every element is written.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  FloatBuffer data;

  float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  float& at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
};

// T x M features (frames by mel bands). Throws SpeechModelError::Audio for a sample rate other
// than the model's, or fewer samples than one window after mixing down.
Matrix compute_mel_features(std::vector<float> samples, uint32_t sample_rate, uint16_t channels,
                            const PreprocessorConfig& config);

// The same values laid out M x T (bands by frames): the encoder's input order, without an extra
// transpose.
Matrix compute_mel_features_band_major(std::vector<float> samples, uint32_t sample_rate,
                                       uint16_t channels, const PreprocessorConfig& config);

// M + 2 edge frequencies in hertz, evenly spaced on the mel scale.
std::vector<float> mel_filter_frequencies(float lowest_mel, float highest_mel, std::size_t bands);

// x -> ln(max(x, 1e-10)) for every element.
void log_mel_energies(std::vector<float>& energies);
void log_mel_energies(float* energies, std::size_t count);

// Averages each group of interleaved channels (a short last group too, by the full count).
std::vector<float> mix_down(std::vector<float> samples, uint16_t channels);

}  // namespace harkwell::speech

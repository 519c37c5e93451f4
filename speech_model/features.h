// Log-mel features: normalised log energies of mel bands, one row per 10 ms frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "speech_model/model.h"

namespace harkwell::speech {

// A dense row-major matrix of 32-bit floats.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;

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

// Averages each group of interleaved channels (a short last group too, by the full count).
std::vector<float> mix_down(std::vector<float> samples, uint16_t channels);

}  // namespace harkwell::speech

// Speech-like 16 kHz test audio for the speech benchmarks: tones wandering in pitch under a
// slow envelope, and noise.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace harkwell::bench {

inline std::vector<float> test_audio(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> x(n);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
    const double pitch = 300.0 + 2000.0 * (0.5 + 0.5 * std::sin(2 * M_PI * 0.2 * t));
    x[i] = static_cast<float>(envelope * (0.3 * std::sin(2 * M_PI * pitch * t)) + noise(rng));
  }
  return x;
}

}  // namespace harkwell::bench

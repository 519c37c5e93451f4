/*
 * Checks the streaming resampler by arithmetic on sample counts and by measuring tones that have
 * passed through it. The parameterized tests run over a table of rate pairs: one compares a single
 * call with the same input cut into uneven pieces, the other fits a sinusoid to the output and
 * compares level, phase and residual with the input tone. The remaining tests cover queueing below
 * one chunk, rejection of tones above the new Nyquist frequency, and the error texts for refused
 * settings.
 */
#include "speech_dsp/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace harkwell::dsp {
namespace {

// Phase is zero at sample 0, so a phase fitted to the resampled tone is directly the shift the
// resampler added.
std::vector<float> sine(double freq, double rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate));
  return out;
}

// Least-squares fit of a*sin + b*cos at `freq` over [from, to) of `x`; returns the
// amplitude, the phase and the residual relative to the fitted tone (dB).
struct ToneFit {
  double amplitude, phase, residual_db;
};
ToneFit fit_tone(const std::vector<float>& x, double freq, double rate, std::size_t from, std::size_t to) {
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s, sc += s * c, cc += c * c, xs += x[i] * s, xc += x[i] * c;
  }
  // Solves the 2x2 normal equations by Cramer's rule. Over whole periods sc is 0 and ss equals cc,
  // leaving a = xs / ss; the full form also holds for windows that cut a period.
  const double det = ss * cc - sc * sc;
  const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double tone = 0, err = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / rate;
    const double fitted = a * std::sin(w) + b * std::cos(w);
    tone += fitted * fitted;
    err += (x[i] - fitted) * (x[i] - fitted);
  }
  // a*sin(w) + b*cos(w) equals A*sin(w + p) with A = hypot(a, b) and p = atan2(b, a). A residual
  // of -60 dB means error energy of one millionth of the tone's.
  return {std::hypot(a, b), std::atan2(b, a), 10.0 * std::log10(err / tone)};
}

struct RatePair {
  std::uint32_t in, out;
  friend void PrintTo(const RatePair& p, std::ostream* os) { *os << p.in << " Hz -> " << p.out << " Hz"; }
};
// GoogleTest accepts only letters, digits and underscores here, giving names like 44100_to_48000.
std::string pair_name(const testing::TestParamInfo<RatePair>& p) {
  return std::to_string(p.param.in) + "_to_" + std::to_string(p.param.out);
}
const RatePair kPairs[] = {
    {44100, 48000}, {16000, 48000}, {8000, 48000}, {96000, 48000}, {48000, 48000},
    {48000, 16000}, {44100, 16000}, {8000, 16000}, {96000, 16000}, {22050, 48000},
};

class ResamplerRates : public testing::TestWithParam<RatePair> {};

// Output length follows from the whole chunks consumed and the block sizes alone,
// whatever the pieces the input came in; the remainder of a chunk stays queued.
TEST_P(ResamplerRates, LengthsFollowWholeChunksAndBlocks) {
  const auto [in, out] = GetParam();
  auto r = create_resampler(in, out, 512);
  const std::size_t bi = r.block_input(), bo = r.block_output();
  // Cross-multiplying keeps the comparison exact, in 64 bits to avoid overflow. For 44100 to 48000
  // the blocks must stand as 147 to 160.
  EXPECT_EQ(static_cast<std::uint64_t>(bi) * out, static_cast<std::uint64_t>(bo) * in) << "block ratio is the rate ratio";
  EXPECT_GE(std::min(bi, bo), 256u);
  EXPECT_EQ(r.samples_needed(), 512u);

  const std::size_t n = 3 * in + 333;  // a bit over three seconds
  const auto x = sine(440.0, in, n);
  std::vector<float> whole = r.resample_samples(x);
  EXPECT_EQ(r.queued(), n % 512);
  // The integer divisions must run in this order. At 16000 Hz in, n is 48333: 94 chunks take 48128
  // samples, 205 stay queued, and only whole blocks within the 48128 yield output.
  EXPECT_EQ(whole.size(), (n / 512 * 512) / bi * bo);

  // Same input in uneven pieces: identical samples.
  auto pieces = create_resampler(in, out, 512);
  std::vector<float> joined;
  std::size_t pos = 0, step = 1;
  while (pos < n) {
    const std::size_t take = std::min(n - pos, step);
    const auto part = pieces.resample_samples(std::span<const float>(x).subspan(pos, take));
    joined.insert(joined.end(), part.begin(), part.end());
    pos += take;
    // Steps run 1, 8, 57, 400, 802, 1617 and so on, staying within 1 to 1999, so pieces fall both
    // below and above the chunk size.
    step = step * 7 % 1999 + 1;
  }
  EXPECT_EQ(pieces.queued(), n % 512);
  EXPECT_EQ(joined, whole);
}

// A tone well inside both bands keeps its frequency, level and a clean waveform,
// and arrives late by the documented filter delay.
TEST_P(ResamplerRates, ToneKeepsFrequencyLevelAndPhase) {
  const auto [in, out] = GetParam();
  const double nyquist = 0.5 * std::min(in, out);
  // The lower of the two rates sets the band: for 48000 to 16000 the second tone is 0.7 * 8000 =
  // 5600 Hz.
  for (const double freq : {440.0, 0.7 * nyquist}) {
    SCOPED_TRACE(freq);
    auto r = create_resampler(in, out, 512);
    const auto y = r.resample_samples(sine(freq, in, 2 * in));
    ASSERT_GT(y.size(), static_cast<std::size_t>(out));
    // Skip the start (filter delay and ramp-up) and fit the rest.
    const auto fit = fit_tone(y, freq, out, r.block_output() * 2, y.size());
    EXPECT_NEAR(20.0 * std::log10(fit.amplitude / 0.5), 0.0, 0.05);
    EXPECT_LT(fit.residual_db, -60.0);
    // Half of block_input - 1 is the delay in input samples; dividing by the input rate gives
    // seconds.
    const double delay_s = (static_cast<double>(r.block_input()) - 1.0) / 2.0 / in;
    const double expected_phase = std::remainder(-2.0 * std::numbers::pi * freq * delay_s, 2.0 * std::numbers::pi);
    // The difference is wrapped again because two nearly equal phases can lie on either side of pi
    // and differ by almost a full turn.
    EXPECT_NEAR(std::remainder(fit.phase - expected_phase, 2.0 * std::numbers::pi), 0.0, 1e-3);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResamplerRates, testing::ValuesIn(kPairs), pair_name);

TEST(Resampler, KeepsShortOfAChunkQueued) {
  auto r = create_resampler(44100, 48000, 512);
  EXPECT_TRUE(r.resample_samples(std::vector<float>(511, 0.1f)).empty());
  EXPECT_EQ(r.queued(), 511u);

  auto s = create_resampler(44100, 48000, 512);
  s.resample_samples(std::vector<float>(1000, 0.1f));
  // One chunk of 512 leaves 488 of the 1000 samples; the next 24 complete the second chunk
  // exactly.
  EXPECT_EQ(s.queued(), 488u);
  s.resample_samples(std::vector<float>(24, 0.1f));
  EXPECT_EQ(s.queued(), 0u);
  EXPECT_TRUE(s.resample_samples({}).empty());
}

// Going down in rate, what lies above the new Nyquist frequency must not fold back.
TEST(Resampler, SuppressesToneAboveTheNewNyquist) {
  // Without filtering, these tones would fold to 5000, 18000 and 7000 Hz, inside the new band.
  for (const auto& [in, out, freq] : {std::tuple{48000u, 16000u, 11000.0}, std::tuple{96000u, 48000u, 30000.0},
                                     std::tuple{44100u, 16000u, 9000.0}}) {
    SCOPED_TRACE(in);
    auto r = create_resampler(in, out, 512);
    const auto y = r.resample_samples(sine(freq, in, in));
    double energy = 0;
    const std::size_t from = 2 * r.block_output();
    for (std::size_t i = from; i < y.size(); ++i) energy += y[i] * y[i];
    const double rms = std::sqrt(energy / static_cast<double>(y.size() - from));
    // The reference is the RMS of the input sine, amplitude 0.5 over the square root of 2.
    EXPECT_LT(20.0 * std::log10(rms / (0.5 / std::sqrt(2.0))), -70.0);
  }
}

TEST(Resampler, RefusesImpossibleSettings) {
  struct Case {
    std::uint32_t in, out;
    std::size_t chunk;
    const char* error;
  };
  // The 1 Hz case has nonzero rates but no common divisor above 1, so an exact block ratio would
  // need at least 4294967291 output samples per block.
  for (const auto& c : {Case{0, 48000, 512, "Cannot resample from 0 Hz to 48000 Hz"},
                        Case{44100, 0, 512, "Cannot resample from 44100 Hz to 0 Hz"},
                        Case{1, 4294967291u, 512, "Cannot resample from 1 Hz to 4294967291 Hz"},
                        Case{44100, 48000, 0, "Resampler chunk size must be at least 1"}}) {
    try {
      create_resampler(c.in, c.out, c.chunk);
      ADD_FAILURE() << "created " << c.in << " -> " << c.out;
    } catch (const DspError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace harkwell::dsp

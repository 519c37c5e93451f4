/*
 * Checks the log-mel feature extraction from both ends: whole signals go through
 * compute_mel_features and are compared with stored references or known properties, while the
 * mixing, filter-edge and logarithm steps are also called alone with values worked out by hand.
 * The two preprocessor configurations share one framing, a 400-sample window moved by 160 samples
 * at 16 kHz, and differ in band count. Tolerances appear where FFT or logarithm rounding may
 * differ; elsewhere floats are compared exactly, because the inputs are chosen so that rounding
 * cannot separate the two sides.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech_model/features.h"
#include "tests/speech_model/test_support.h"

namespace harkwell::speech {
namespace {

const PreprocessorConfig kTdt = tdt_preprocessor_config();
const PreprocessorConfig kCtc = default_preprocessor_config();

// Walks the indices of a only, so b must be at least as long; the caller asserts equal sizes
// first.
float max_abs_diff(std::span<const float> a, std::span<const float> b) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// The numpy float32 reference (written at build time) for a chirp with tones and noise. FFTs
// differ in their last bits; a wrong window or filter differs by far more than the tolerance.
TEST(MelFeaturesTest, MatchesTheIndependentReference) {
  const auto folder = testing::fixtures() / "speech_features";
  const std::vector<float> signal = testing::read_f32(folder / "signal.f32");
  for (const PreprocessorConfig& config : {kTdt, kCtc}) {
    // The band count picks the reference file, mel128.f32 or mel80.f32.
    const std::vector<float> expected =
        testing::read_f32(folder / ("mel" + std::to_string(config.feature_size) + ".f32"));
    const Matrix got = compute_mel_features(signal, 16000, 1, config);
    // 73 frames mean a signal of 11920 to 12079 samples, since 400 + 72 * 160 = 11920.
    ASSERT_EQ(got.rows, 73u);
    ASSERT_EQ(got.cols, config.feature_size);
    ASSERT_EQ(got.data.size(), expected.size());
    EXPECT_LT(max_abs_diff(got.data, expected), 5e-3f) << config.feature_size << " bands";
  }
}

TEST(MelFeaturesTest, BandMajorLayoutHoldsTheSameValues) {
  const std::vector<float> signal = testing::read_f32(testing::fixtures() / "speech_features" / "signal.f32");
  const Matrix frames_first = compute_mel_features(signal, 16000, 1, kTdt);
  const Matrix bands_first = compute_mel_features_band_major(signal, 16000, 1, kTdt);
  ASSERT_EQ(bands_first.rows, frames_first.cols);
  ASSERT_EQ(bands_first.cols, frames_first.rows);
  for (std::size_t t = 0; t < frames_first.rows; ++t) {
    for (std::size_t m = 0; m < frames_first.cols; ++m) ASSERT_EQ(bands_first.at(m, t), frames_first.at(t, m));
  }
}

TEST(MelFeaturesTest, FrameCountFollowsWindowAndHop) {
  // Only whole windows count: frames = 1 + (samples - 400) / 160, rounded down. So 559 samples
  // give 1 frame, 560 give 2, and 16000 give 1 + 97 = 98.
  const struct {
    std::size_t samples;
    std::size_t frames;
  } cases[] = {{400, 1}, {559, 1}, {560, 2}, {16000, 98}, {4800, 28}};
  for (const auto& c : cases) {
    std::vector<float> x(c.samples);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.05f * static_cast<float>(i));
    const Matrix tdt = compute_mel_features(x, 16000, 1, kTdt);
    const Matrix ctc = compute_mel_features(x, 16000, 1, kCtc);
    EXPECT_EQ(tdt.rows, c.frames) << c.samples;
    EXPECT_EQ(ctc.rows, c.frames) << c.samples;
    EXPECT_EQ(tdt.cols, 128u);
    EXPECT_EQ(ctc.cols, 80u);
  }
}

// 100 Hz repeats every 160 samples, exactly one hop, so every frame is bitwise the same.
std::vector<float> hop_periodic_tone() {
  // One period is generated and copied 60 times, because a single long tone would round its phase
  // differently in each period. The 9600 samples make 58 frames.
  const std::vector<float> period = testing::tone_sequence({{100.0f, 0.01f}});
  std::vector<float> out;
  for (int i = 0; i < 60; ++i) out.insert(out.end(), period.begin(), period.end());
  return out;
}

// Every band is constant over time in these inputs, so normalisation leaves only zeros.
TEST(MelFeaturesTest, ConstantBandsNormaliseToZero) {
  // The first case lasts 0.025 s, which is 400 samples and so exactly one frame: each band's mean
  // is then its only value.
  const struct {
    const char* name;
    std::vector<float> samples;
  } cases[] = {
      {"single frame", testing::tone_sequence({{1000.0f, 0.025f}})},
      {"digital silence", std::vector<float>(16000, 0.0f)},
      {"hop-periodic tone", hop_periodic_tone()},
  };
  for (const auto& c : cases) {
    const Matrix m = compute_mel_features(c.samples, 16000, 1, kTdt);
    // Without a row the loop below would pass without checking anything.
    ASSERT_GT(m.rows, 0u);
    for (float v : m.data) ASSERT_EQ(v, 0.0f) << c.name;
  }
}

TEST(MelFeaturesTest, StereoIsMixedDownBeforeFraming) {
  // A short last group is still divided by the full channel count: 5 alone becomes 5 / 2 = 2.5. A
  // count of 0 leaves the samples as they are, like 1.
  EXPECT_EQ(mix_down({1.0f, 3.0f, 5.0f}, 2), (std::vector<float>{2.0f, 2.5f}));
  EXPECT_EQ(mix_down({1.0f, 3.0f, 5.0f}, 1), (std::vector<float>{1.0f, 3.0f, 5.0f}));
  EXPECT_EQ(mix_down({1.0f, 3.0f, 5.0f}, 0), (std::vector<float>{1.0f, 3.0f, 5.0f}));
  EXPECT_EQ(mix_down({3.0f, 6.0f, 9.0f, 1.0f}, 3), (std::vector<float>{6.0f, 1.0f / 3.0f}));

  // Two identical channels give the features of one.
  const std::vector<float> mono = testing::tone_sequence({{440.0f, 0.2f}, {1200.0f, 0.2f}});
  std::vector<float> stereo;
  for (float s : mono) stereo.insert(stereo.end(), {s, s});
  // Exact equality holds because (s + s) / 2 gives back s without rounding.
  EXPECT_EQ(compute_mel_features(stereo, 16000, 2, kCtc).data, compute_mel_features(mono, 16000, 1, kCtc).data);
  // 399 stereo pairs are 399 mono samples: too short, though 798 values were given.
  EXPECT_THROW(compute_mel_features(std::vector<float>(798, 0.1f), 16000, 2, kCtc), SpeechModelError);
}

TEST(MelFeaturesTest, RejectsOtherRatesAndTooShortAudio) {
  try {
    // 48000 samples are plenty for a frame, so only the rate can cause the error.
    compute_mel_features(std::vector<float>(48000), 48000, 1, kTdt);
    FAIL() << "no error";
  } catch (const SpeechModelError& e) {
    EXPECT_EQ(e.kind(), SpeechModelError::Kind::Audio);
    EXPECT_STREQ(e.what(),
                 "Audio processing error: Audio sample rate 48000 doesn't match expected 16000. "
                 "Please resample your audio first.");
  }
  for (std::size_t n : {0u, 1u, 399u}) {
    try {
      compute_mel_features(std::vector<float>(n, 0.1f), 16000, 1, kTdt);
      FAIL() << "no error for " << n;
    } catch (const SpeechModelError& e) {
      EXPECT_EQ(e.kind(), SpeechModelError::Kind::Audio);
      // payload() is the bare message, without the "Audio processing error: " prefix that what()
      // carries.
      EXPECT_EQ(e.payload(),
                "Audio too short: " + std::to_string(n) + " samples, at least 400 are needed for one frame");
    }
  }
}

TEST(MelFeaturesTest, FilterEdgesRunFromZeroToNyquist) {
  const float highest = 2595.0f * std::log10(1.0f + 8000.0f / 700.0f);
  EXPECT_NEAR(highest, 2840.02f, 0.01f);
  const std::vector<float> edges = mel_filter_frequencies(0.0f, highest, 128);
  // Each triangular filter spans three neighbouring edges and shares them with the next, so 128
  // bands need 128 + 2 edges.
  ASSERT_EQ(edges.size(), 130u);
  EXPECT_EQ(edges.front(), 0.0f);
  EXPECT_NEAR(edges.back(), 8000.0f, 0.01f);
  const std::vector<float> expected =
      testing::read_f32(testing::fixtures() / "speech_features" / "edges128.f32");
  ASSERT_EQ(expected.size(), edges.size());
  // The tolerance grows with the frequency, from 0.001 Hz at zero to about 8 Hz at 8000 Hz.
  for (std::size_t i = 0; i < edges.size(); ++i) EXPECT_NEAR(edges[i], expected[i], 1e-3f * (1 + expected[i]));
  for (std::size_t i = 1; i < edges.size(); ++i) EXPECT_GT(edges[i], edges[i - 1]);
}

TEST(MelFeaturesTest, LogEnergiesFloorAtOneTenBillionth) {
  std::vector<float> x{0.0f, 1e-12f, 1e-10f, 1.0f, std::exp(2.0f)};
  log_mel_energies(x);
  const float floor = std::log(1e-10f);
  EXPECT_NEAR(floor, -23.0259f, 1e-4f);
  EXPECT_EQ(x[0], floor);
  EXPECT_EQ(x[1], floor);
  EXPECT_EQ(x[2], floor);
  EXPECT_EQ(x[3], 0.0f);
  EXPECT_NEAR(x[4], 2.0f, 1e-6f);
}

// The vectorised logarithm against std::log over positive floats from below the floor to the
// largest, in a count that leaves a short last group of lanes; infinity and NaN pass through.
TEST(MelFeaturesTest, LogEnergiesStayWithinAnUlpOfStdLog) {
  std::vector<float> x;
  // Steps through bit patterns from the smallest normal float up to, but not including, infinity.
  // Positive floats sort like their bits, so every exponent gets about 841 samples. With infinity
  // added there are 213649 values, one more than a multiple of 8.
  for (std::uint32_t bits = 0x00800000; bits < 0x7f800000; bits += 9973) x.push_back(std::bit_cast<float>(bits));
  x.push_back(std::numeric_limits<float>::infinity());
  ASSERT_NE(x.size() % 8, 0u);
  std::vector<float> got = x;
  log_mel_energies(got);
  std::size_t differ = 0;
  // Stops before the appended infinity, which is checked separately below.
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    const float expected = std::log(std::max(x[i], 1e-10f));
    if (got[i] == expected) continue;
    ++differ;
    // Neighbouring floats of one sign have bit patterns one apart, so this integer difference
    // counts representable steps.
    ASSERT_LE(std::abs(std::bit_cast<std::int32_t>(got[i]) - std::bit_cast<std::int32_t>(expected)), 1) << x[i];
  }
  EXPECT_LT(differ, x.size() / 1000);
  EXPECT_EQ(got.back(), std::numeric_limits<float>::infinity());

  // NaN needs its own check because a clamp to the floor can swallow it, depending on the order of
  // its operands.
  std::vector<float> nan{std::numeric_limits<float>::quiet_NaN()};
  log_mel_energies(nan);
  EXPECT_TRUE(std::isnan(nan[0]));
}

}  // namespace
}  // namespace harkwell::speech

// The application's own denoising model (built into <build>/assets), run through the
// streaming denoiser on real speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include "speech_dsp/denoiser.h"
#include "speech_dsp/resampler.h"
#include "src/segments/voice_detector.h"

namespace harkwell::dsp {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kHop = kDenoiserHopSize;

std::string model_path() {
  const char* build = std::getenv("HARKWELL_BUILD_DIR");
  return (fs::path(build ? build : ".") / "assets" / "deepfilternet.onnx").string();
}

// 16-bit mono PCM as espeak-ng writes it.
std::vector<float> read_pcm16(const fs::path& path, std::uint32_t& rate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  auto u32 = [&](std::size_t at) { std::uint32_t v; std::memcpy(&v, bytes.data() + at, 4); return v; };
  auto u16 = [&](std::size_t at) { std::uint16_t v; std::memcpy(&v, bytes.data() + at, 2); return v; };
  std::vector<float> out;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.data() + at, 4);
    const std::size_t size = std::min<std::size_t>(u32(at + 4), bytes.size() - at - 8);
    if (id == "fmt ") {
      EXPECT_EQ(u16(at + 8 + 2), 1) << "mono";
      EXPECT_EQ(u16(at + 8 + 14), 16) << "16-bit";
      rate = u32(at + 8 + 4);
    } else if (id == "data") {
      for (std::size_t i = 0; i + 1 < size; i += 2)
        out.push_back(static_cast<std::int16_t>(u16(at + 8 + i)) / 32768.0f);
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

// A sentence of synthetic speech at 48 kHz, between a second of silence before and half after.
const std::vector<float>& speech() {
  static const std::vector<float> samples = [] {
    const auto wav = fs::temp_directory_path() / ("harkwell_dsp_speech_" + std::to_string(getpid()) + ".wav");
    const std::string cmd = "espeak-ng -w '" + wav.string() +
                            "' 'The quarterly budget review is on Thursday afternoon. Please bring the updated figures.'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("espeak-ng failed");
    std::uint32_t rate = 0;
    const auto raw = read_pcm16(wav, rate);
    fs::remove(wav);
    auto resampler = create_resampler(rate, 48000, 512);
    std::vector<float> out(48000, 0.0f);
    const auto body = resampler.resample_samples(raw);
    out.insert(out.end(), body.begin(), body.end());
    out.resize(out.size() + 24000, 0.0f);
    return out;
  }();
  return samples;
}

std::vector<float> run(const std::vector<float>& x, float limit_db, std::size_t piece = 512) {
  auto d = load_denoiser(model_path());
  std::vector<float> out;
  for (std::size_t pos = 0; pos < x.size(); pos += piece) {
    const auto got = d.denoise_samples(std::span<const float>(x).subspan(pos, std::min(piece, x.size() - pos)), limit_db);
    out.insert(out.end(), got.begin(), got.end());
  }
  EXPECT_EQ(d.state().size(), kDenoiserStateSize);
  return out;
}

double energy(std::span<const float> x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  return e;
}

// Speech decisions (mode 0, 30 ms frames at 48 kHz, as the pipeline runs it) per frame.
std::vector<bool> voice_frames(std::span<const float> x) {
  WebRtcVoiceDetector vad(48000);
  constexpr std::size_t kFrame = 1440;
  std::vector<bool> voiced;
  std::vector<std::int16_t> pcm(kFrame);
  for (std::size_t at = 0; at + kFrame <= x.size(); at += kFrame) {
    for (std::size_t i = 0; i < kFrame; ++i)
      pcm[i] = static_cast<std::int16_t>(std::clamp(x[at + i], -1.0f, 1.0f) * 32767.0f);
    const auto verdict = vad.classify(pcm);
    EXPECT_NE(verdict, VoiceDetector::Verdict::Error);
    voiced.push_back(verdict == VoiceDetector::Verdict::Speech);
  }
  return voiced;
}

TEST(DenoisingModel, ZeroLimitGivesTheInputBackOneHopLate) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.2f);
  std::vector<float> x(48000);
  for (auto& v : x) v = noise(rng);
  const auto y = run(x, 0.0f);
  ASSERT_EQ(y.size(), x.size() / kHop * kHop);
  for (std::size_t i = 0; i < kHop; ++i) ASSERT_NEAR(y[i], 0.0f, 1e-6f) << i;
  for (std::size_t i = kHop; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - kHop], 2e-5f) << i;
}

TEST(DenoisingModel, SilenceStaysSilentAndBadSamplesDoNotSpread) {
  std::vector<float> x(48000, 0.0f);
  for (float v : run(x, 100.0f)) ASSERT_EQ(v, 0.0f);
  // A NaN and an infinity early on must not poison the hops after them.
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  for (auto& v : x) v = noise(rng);
  x[100] = std::nanf("");
  x[700] = INFINITY;
  const auto y = run(x, 100.0f);
  for (std::size_t i = 3 * kHop; i < y.size(); ++i) ASSERT_TRUE(std::isfinite(y[i])) << i;
}

// Noise alone is pushed down to the gain floor that the limit sets, and no further.
TEST(DenoisingModel, AttenuationLimitBoundsTheReduction) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> x(3 * 48000);
  for (auto& v : x) v = noise(rng);
  const std::size_t from = 48000;  // well past the warm-up
  const double before = energy(std::span<const float>(x).subspan(from, 48000));
  for (const float limit : {0.0f, 3.0f, 6.0f, 12.0f, 40.0f}) {
    SCOPED_TRACE(limit);
    const auto y = run(x, limit);
    const double reduction = -10.0 * std::log10(energy(std::span<const float>(y).subspan(from + kHop, 48000)) / before);
    EXPECT_LE(reduction, limit + 0.3);
    EXPECT_GE(reduction, limit - 1.0) << "noise alone sinks to the floor";
  }
}

TEST(DenoisingModel, HopsDoNotDependOnHowTheInputWasCut) {
  std::vector<float> x = speech();
  x.resize(96000 + 77);
  EXPECT_EQ(run(x, 100.0f, 512), run(x, 100.0f, x.size()));
}

// A recording that starts mid-sentence: the noise floor starts out on speech and must
// find its way down without eating the first words.
TEST(DenoisingModel, SpeechFromTheFirstHopSurvives) {
  const auto& clean = speech();
  const auto onset = std::find_if(clean.begin(), clean.end(), [](float v) { return std::abs(v) > 1e-3f; });
  std::vector<float> x(onset - 2400, clean.end());
  for (auto& v : x) v *= 2.0f;
  const auto y_all = run(x, 100.0f);
  const std::vector<float> y(y_all.begin() + kHop, y_all.end());
  const auto in_voice = voice_frames(x), out_voice = voice_frames(y);
  std::size_t heard = 0, kept = 0;
  for (std::size_t i = 0; i < 67; ++i) {  // the first two seconds
    heard += in_voice[i];
    kept += in_voice[i] && out_voice[i];
  }
  EXPECT_GE(double(kept) / heard, 0.9);
  const auto first_second = [](std::span<const float> v) { return energy(v.first(48000)); };
  EXPECT_GT(10.0 * std::log10(first_second(y) / first_second(x)), -3.0);
}

std::vector<float> stationary_noise(const std::string& colour, std::size_t n) {
  std::mt19937 rng(11);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<float> noise(n);
  double b0 = 0, b1 = 0, b2 = 0;  // three-pole pink filter
  for (auto& v : noise) {
    const double w = white(rng);
    if (colour == "pink") {
      b0 = 0.99765 * b0 + w * 0.0990460;
      b1 = 0.96300 * b1 + w * 0.2965164;
      b2 = 0.57000 * b2 + w * 1.0526913;
      v = static_cast<float>(b0 + b1 + b2 + w * 0.1848);
    } else {
      v = static_cast<float>(w);
    }
  }
  return noise;
}

// Speech under stationary noise, prepared as the loader does (peak 0.707), fed in
// pieces of 512 at a 100 dB limit, optionally after seconds of digital silence (a
// track where nothing played yet). The clean part of the output is its least-squares
// projection on the clean speech (one hop late); everything else counts as noise,
// speech distortion included.
TEST(DenoisingModel, RaisesSnrOfSpeechInStationaryNoise) {
  struct Case {
    const char* noise;
    double input_snr_db, min_gain_db;
    std::size_t leading_silence;
  };
  for (const auto& c : {Case{"white", 5.0, 7.0, 0}, Case{"white", 15.0, 5.0, 0}, Case{"pink", 5.0, 3.0, 0},
                        Case{"white", 5.0, 7.0, 96000}}) {
    const std::string name = std::string(c.noise) + "_" + std::to_string(int(c.input_snr_db)) + "dB" +
                             (c.leading_silence ? "_after_silence" : "");
    SCOPED_TRACE(name);
    const auto& clean = speech();
    const auto noise = stationary_noise(c.noise, clean.size());
    const double noise_gain = std::sqrt(energy(clean) / energy(noise) / std::pow(10.0, c.input_snr_db / 10.0));
    std::vector<float> x(clean.size()), s(clean.size());
    float peak = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = clean[i] + static_cast<float>(noise_gain * noise[i]);
      peak = std::max(peak, std::abs(x[i]));
    }
    const float gain = 0.707f / peak;
    for (std::size_t i = 0; i < x.size(); ++i) x[i] *= gain, s[i] = clean[i] * gain;

    std::vector<float> fed(c.leading_silence, 0.0f);
    fed.insert(fed.end(), x.begin(), x.end());
    const auto run_out = run(fed, 100.0f);
    // Output sample i + kHop belongs to input sample i.
    const std::vector<float> y(run_out.begin() + static_cast<std::ptrdiff_t>(c.leading_silence + kHop), run_out.end());
    const std::size_t n = y.size();

    auto snr = [&](std::span<const float> v) {
      double cross = 0, ss = 0;
      for (std::size_t i = 0; i < n; ++i) cross += double(v[i]) * s[i], ss += double(s[i]) * s[i];
      const double a = cross / ss;
      double err = 0;
      for (std::size_t i = 0; i < n; ++i) err += (v[i] - a * s[i]) * (v[i] - a * s[i]);
      return std::pair{10.0 * std::log10(a * a * ss / err), a};
    };
    const auto [snr_in, a_in] = snr(x);
    const auto [snr_out, a_out] = snr(y);
    RecordProperty(name + "_gain", std::to_string(snr_out - snr_in));
    EXPECT_NEAR(snr_in, c.input_snr_db, 0.5);
    EXPECT_GT(snr_out - snr_in, c.min_gain_db) << snr_in << " -> " << snr_out;
    EXPECT_GT(a_out, 0.75) << "speech level survives";

    // The detector (as the pipeline runs it) still hears the speech where it hears it
    // in the clean recording, and the leftover of the noise does not sound like speech
    // to it: in the leading second of noise alone it fires no more than on the input.
    const auto clean_voice = voice_frames(s), in_voice = voice_frames(x), out_voice = voice_frames(y);
    std::size_t clean_count = 0, found = 0, fired_in = 0, fired_out = 0;
    for (std::size_t i = 0; i < out_voice.size(); ++i) {
      clean_count += clean_voice[i];
      found += clean_voice[i] && out_voice[i];
    }
    for (std::size_t i = 7; i < 33; ++i) {  // 0.2 s .. 1 s: noise alone
      ASSERT_FALSE(clean_voice[i]);
      fired_in += in_voice[i];
      fired_out += out_voice[i];
    }
    RecordProperty(name + "_voice_recall", std::to_string(double(found) / clean_count));
    EXPECT_GT(double(found) / clean_count, 0.9);
    EXPECT_LE(fired_out, std::min<std::size_t>(fired_in, 1));

    // In that second of noise alone little is left.
    const double before = energy(std::span<const float>(x).subspan(9600, 38400));
    const double after = energy(std::span<const float>(y).subspan(9600, 38400));
    EXPECT_LT(10.0 * std::log10(after / before), -20.0);
  }
}

}  // namespace
}  // namespace harkwell::dsp

// The player's waveform read from a WAV file: the largest magnitude of each span, over every
// channel, for the formats the recorder and the transcription write, and a recording cut short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "src/audio/wav_peaks.h"
#include "src/audio/wav_reader.h"
#include "tests/transcription/test_support.h"

namespace harkwell::audio {
namespace {

using harkwell::testing::f32le;
using harkwell::testing::pcm16;
using harkwell::testing::TempDir;
using harkwell::testing::WavBytes;
using ::testing::ElementsAreArray;
using ::testing::FloatNear;
using ::testing::Pointwise;

// One row of the table test: count is the number of spans asked for, and expected may be shorter
// than that, since a file with fewer frames gives one peak per frame.
struct PeaksCase {
  const char* name;
  WavBytes file;
  std::size_t count;
  double duration;
  std::vector<float> expected;
};

WavBytes pcm(std::vector<std::int16_t> samples, std::uint16_t channels = 1, std::uint32_t rate = 48000) {
  WavBytes w;
  w.channels = channels;
  w.rate = rate;
  w.data = pcm16(samples);
  return w;
}

WavBytes floats(std::vector<float> samples, std::uint16_t channels = 1, std::uint32_t rate = 48000) {
  WavBytes w;
  w.tag = 0xFFFE;  // the recorder's extensible layout
  // The outer tag only announces the extended layout; the sample format is given here, where 3 is
  // IEEE float and goes with the 32 bits set below.
  w.sub_tag = 3;
  w.bits = 32;
  w.channels = channels;
  w.rate = rate;
  w.data = f32le(samples);
  return w;
}

TEST(WavPeaks, TakesTheLargestMagnitudeOfEachSpan) {
  WavBytes unfinished = pcm({100, -200, 300, -400});
  // With both recorded sizes zero, the length can come only from the file's end: four frames, so
  // two spans with peaks 200 and 400.
  unfinished.data_size_field = 0;
  unfinished.zero_riff_size = true;
  WavBytes listed = pcm({1, 2, 3, 4, 5, 6}, 1, 2);
  listed.extra_chunk = true;
  // Span s covers frames s * n / count up to, not including, (s + 1) * n / count. Seven frames in
  // three spans give [0,2), [2,4) and [4,7), so the 2000 at index 5 belongs to the last. Float
  // values are held to 1.0 and a NaN counts as 0.
  const PeaksCase cases[] = {
      {"16-bit spans of two", pcm({0, 16384, -32768, 8192, 3277, -3277}, 1, 6), 3, 1.0, {0.5f, 1.0f, 3277 / 32768.f}},
      {"uneven spans", pcm({1000, 0, 0, 0, 0, 2000, 0}, 1, 7), 3, 1.0, {1000 / 32768.f, 0.0f, 2000 / 32768.f}},
      {"more spans asked than frames", pcm({-16384, 8192}, 1, 4), 10, 0.5, {0.5f, 0.25f}},
      {"float stereo: the louder channel", floats({0.1f, -0.7f, 0.2f, 0.3f, -0.9f, 0.0f, 0.5f, 0.4f}, 2, 4), 2, 1.0,
       {0.7f, 0.9f}},
      {"float out of range and not a number", floats({2.5f, std::nanf(""), -0.25f}, 1, 3), 3, 1.0, {1.0f, 0.0f, 0.25f}},
      {"a recording cut short runs to the file's end", unfinished, 2, 4 / 48000.0, {200 / 32768.f, 400 / 32768.f}},
      {"a chunk before the data", listed, 3, 3.0, {2 / 32768.f, 4 / 32768.f, 6 / 32768.f}},
      {"no samples", pcm({}), 8, 0.0, {}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file("peaks.wav");
    c.file.write(path);
    const WavPeaks peaks = read_wav_peaks(path, c.count);
    EXPECT_DOUBLE_EQ(peaks.duration, c.duration) << c.name;
    // Pointwise also fails when the lengths differ, so this checks the number of spans too.
    EXPECT_THAT(peaks.peaks, Pointwise(FloatNear(1e-6f), c.expected)) << c.name;
  }
}

TEST(WavPeaks, RefusesWhatItCannotRead) {
  TempDir dir;
  WavBytes eight = pcm({});
  eight.bits = 8;
  eight.data = {1, 2, 3};
  eight.write(dir.file("eight.wav"));
  EXPECT_THROW(read_wav_peaks(dir.file("eight.wav"), 4), WavError);
  EXPECT_THROW(read_wav_peaks(dir.file("missing.wav"), 4), WavError);
  std::ofstream(dir.file("text.wav")) << "not a wav file";
  EXPECT_THROW(read_wav_peaks(dir.file("text.wav"), 4), WavError);
}

// Spans cross the reader's blocks (of 2^18 samples): a file of several blocks gives the same
// peaks as a direct count, full scale of either sign included.
TEST(WavPeaks, SpansAcrossReadBlocksMatchADirectCount) {
  std::vector<std::int16_t> samples(600'011);
  // For remainders below 15000 the subtraction wraps in size_t, and the cast turns it back into a
  // negative sample; the pattern stays between -15000 and 15000.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i * 7919) % 30001 - 15000);
  // Both values lie outside the pattern's range, so each must be the peak of its span: index
  // 123457 falls in span 7 and 400000 in span 24.
  samples[123'457] = -32768;
  samples[400'000] = 32767;
  TempDir dir;
  pcm(samples).write(dir.file("long.wav"));
  const std::size_t count = 37;
  std::vector<float> expected(count, 0.0f);
  for (std::size_t s = 0; s < count; ++s) {
    for (std::size_t i = s * samples.size() / count; i < (s + 1) * samples.size() / count; ++i)
      expected[s] = std::max(expected[s], std::abs(static_cast<float>(samples[i])) / 32768.0f);
  }
  // Exact comparison works because dividing by 32768, a power of two, loses nothing.
  EXPECT_THAT(read_wav_peaks(dir.file("long.wav"), count).peaks, ElementsAreArray(expected));
}

}  // namespace
}  // namespace harkwell::audio

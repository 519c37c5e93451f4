/*
 * Checks the two ways a WAV file is loaded: as a speaker's 48 kHz track, which is mixed,
 * resampled, normalised and then denoised, and as 16 kHz mono input for the speech model. Small
 * files are built byte by byte so that the expected sample values can be worked out by hand. The
 * denoising step is optional: a model that is absent, does not load or fails while running leaves
 * the normalised audio in use, whereas an unreadable recording is an error. The printed lines are
 * part of what is checked, including their order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "src/audio/speaker_audio.h"
#include "tests/transcription/test_support.h"

namespace harkwell {
namespace {

using harkwell::testing::capture;
using harkwell::testing::pcm16;
using harkwell::testing::TempDir;
using harkwell::testing::WavBytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The data goes in as raw little-endian bytes with channels interleaved, and nothing here checks
// that its length suits the width and channel count.
WavBytes int_file(std::uint16_t bits, std::vector<std::uint8_t> data, std::uint16_t channels = 1,
                  std::uint32_t rate = 48000) {
  WavBytes w;
  w.bits = bits;
  w.data = std::move(data);
  w.channels = channels;
  w.rate = rate;
  return w;
}

// The application's denoising model, produced by the build.
std::string shipped_denoiser() { return std::string(std::getenv("HARKWELL_BUILD_DIR")) + "/assets/deepfilternet.onnx"; }

TEST(LoadSpeakerAudio, ConvertsMixesAndNormalises) {
  // The peak is 16384 / 32767, slightly over one half, so the gain is about 1.41396. The printed
  // 1.41 would be too coarse for the comparison of samples.
  constexpr float kGain = 0.707f / (16384.0f / 32767.0f);
  struct Case {
    const char* name;
    WavBytes file;
    std::string lines;                 // after the sample-rate line
    std::vector<float> expected;       // empty: only the count is checked
    std::size_t count;
  };
  // Eight samples of 8192 make two frames of four channels. All eight come back, since only stereo
  // is mixed down here.
  std::vector<std::uint8_t> quad;
  for (int i = 0; i < 8; ++i) harkwell::testing::put_le(quad, 8192, 2);
  // The 24-bit bytes are 0x400000, half of 0x800000. In the stereo case the first pair averages to
  // about 0.2 and the second to 1.0, so the peak is taken after mixing. A sample of 1 / 32767
  // still counts as silence; scaling it up would only amplify noise.
  const std::vector<Case> cases = {
      {"16-bit over 32767, peak 0.5", int_file(16, pcm16({16384, -8192, 0})),
       "  Normalizing audio: peak 0.5000 -> 0.7070 (gain: 1.41x)\n",
       {16384.0f / 32767.0f * kGain, -8192.0f / 32767.0f * kGain, 0.0f}, 3},
      // 8-bit files are unsigned around 128 and reach the same level as any other width.
      {"8-bit at half scale", int_file(8, {192, 64, 128}), "  Normalizing audio: peak 0.5000 -> 0.7070 (gain: 1.41x)\n",
       {0.707f, -0.707f, 0.0f}, 3},
      {"24-bit at half scale", int_file(24, {0x00, 0x00, 0x40}),
       "  Normalizing audio: peak 0.5000 -> 0.7070 (gain: 1.41x)\n", {0.707f}, 1},
      {"stereo mixed to mono", int_file(16, pcm16({16384, -3277, 32767, 32767}), 2),
       "  Normalizing audio: peak 1.0000 -> 0.7070 (gain: 0.71x)\n", {}, 2},
      {"four channels as one stream", int_file(16, quad, 4), "  Normalizing audio: peak 0.2500 -> 0.7070 (gain: 2.83x)\n",
       {}, 8},
      {"silence is not scaled", int_file(16, pcm16({0, 1, -1})), "  Audio is silent, skipping normalization\n",
       {0.0f, 1.0f / 32767.0f, -1.0f / 32767.0f}, 3},
      {"empty recording", int_file(16, {}), "  Audio is silent, skipping normalization\n", {}, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file("in.wav");
    c.file.write(path);
    std::vector<float> got;
    // The denoiser path names no file, so the samples returned are the normalised ones, untouched
    // by a model.
    auto console = capture([&] { got = load_speaker_audio(path, dir.file("no-denoiser.onnx")); });
    EXPECT_EQ(console.out, fmt::format("  Sample rate: 48000Hz, Channels: {}, Bits: {}\n{}"
                                       "  Denoiser model not found, skipping denoising\n",
                                       c.file.channels, c.file.bits, c.lines));
    EXPECT_EQ(got.size(), c.count);
    if (!c.expected.empty()) {
      ASSERT_EQ(got.size(), c.expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.expected[i]) << i;
    }
  }
}

TEST(LoadSpeakerAudio, ResamplesOtherRatesTo48k) {
  TempDir dir;
  const auto path = dir.file("cd.wav");
  std::vector<float> tone(44100);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 44100.0f);
  harkwell::testing::write_float_wav(path, tone, 44100);
  std::vector<float> got;
  auto console = capture([&] { got = load_speaker_audio(path, dir.file("none")); });
  // The match stops before the peak's value, which depends on the resampling filter.
  EXPECT_THAT(console.out, StartsWith("  Sample rate: 44100Hz, Channels: 1, Bits: 32\n"
                                      "  Resampling from 44100Hz to 48kHz...\n"
                                      "  Normalizing audio: peak "));
  // Whole 512-sample chunks only: what is left after the last one never arrives.
  const double whole_chunks = std::floor(44100.0 / 512.0) * 512.0;
  // 86 whole chunks are 44032 samples, which make at most 47925 at 48 kHz. The lower bound, 47368,
  // allows for the output of one chunk less.
  EXPECT_LE(got.size(), static_cast<std::size_t>(whole_chunks * 48000.0 / 44100.0));
  EXPECT_GE(got.size(), static_cast<std::size_t>((whole_chunks - 512.0) * 48000.0 / 44100.0));
}

TEST(LoadSpeakerAudio, FailsOnlyWhenTheRecordingCannotBeRead) {
  TempDir dir;
  // Opening comes first, so a missing file fails before any line is printed.
  auto missing = capture([&] { load_speaker_audio(dir.file("absent.wav"), dir.file("none")); });
  EXPECT_EQ(missing.error, "Failed to open audio file: No such file or directory (os error 2)");
  EXPECT_EQ(missing.out, "");
}

TEST(LoadSpeakerAudio, DenoisesWholeHopsAndFallsBackOnTrouble) {
  TempDir dir;
  const auto path = dir.file("mic.wav");
  std::vector<float> noise(5000);
  unsigned seed = 7;
  // Pseudo-random noise from a fixed seed, the same on each run. The 15 bits kept give 0 to just
  // under 0.5, shifted to lie between -0.25 and 0.25.
  for (float& v : noise) v = static_cast<float>((seed = seed * 1103515245u + 12345u) >> 16 & 0x7FFF) / 65536.0f - 0.25f;
  harkwell::testing::write_float_wav(path, noise);

  std::vector<float> denoised;
  // The model path is built from HARKWELL_BUILD_DIR, which must be set in the environment.
  auto ok = capture([&] { denoised = load_speaker_audio(path, shipped_denoiser()); });
  EXPECT_THAT(ok.out, HasSubstr("  Applying denoiser...\n  Denoising complete\n"));
  EXPECT_EQ(denoised.size(), 4800u);  // floor(5000 / 480) hops of 480

  // A model file that does not load leaves the normalised audio.
  std::ofstream(dir.file("broken.onnx")) << "not a model";
  std::vector<float> kept;
  auto broken = capture([&] { kept = load_speaker_audio(path, dir.file("broken.onnx")); });
  EXPECT_THAT(broken.out, HasSubstr("  Applying denoiser...\n"));
  EXPECT_THAT(broken.out, Not(HasSubstr("Denoising complete")));
  EXPECT_THAT(broken.err, StartsWith("  Failed to load denoiser: "));
  EXPECT_THAT(broken.err, ::testing::EndsWith(", skipping\n"));
  // All 5000 samples remain: the cut to whole hops applies only when denoising succeeds.
  EXPECT_EQ(kept.size(), 5000u);

  // A model that fails while it runs: the audio as it was before denoising (the
  // denoiser works in place, so it is read again, without a second set of lines).
  std::vector<float> undone;
  auto failing = capture([&] {
    undone = load_speaker_audio(path, std::string(std::getenv("HARKWELL_FIXTURES")) + "/denoiser/missing_output.onnx");
  });
  // Equal output shows that reading the file a second time printed nothing more.
  EXPECT_EQ(failing.out, broken.out);
  EXPECT_THAT(failing.err, StartsWith("  Denoiser error: "));
  EXPECT_THAT(failing.err, ::testing::EndsWith(", using original audio\n"));
  // Exact equality: no hop processed before the failure may leave a trace in the result.
  EXPECT_EQ(undone, kept);
}

TEST(LoadWavForModel, BringsChunkFilesTo16kMono) {
  TempDir dir;
  const auto ints = dir.file("ints.wav");
  // The divisor is 32768 here, not the 32767 of the speaker track, so -32768 becomes exactly -1.0.
  // The file is at 16 kHz already and is neither resampled nor normalised.
  int_file(16, pcm16({-32768, 16384, 1}), 1, 16000).write(ints);
  ModelAudio got;
  auto console = capture([&] { got = load_wav_for_model(ints); });
  EXPECT_EQ(console.out,
            "Audio file info:\n  Sample rate: 16000 Hz\n  Channels: 1\n  Bits per sample: 16\n  Sample format: Int\n"
            "Reading integer samples...\nLoaded 3 samples from audio file\n");
  EXPECT_EQ(got.samples, (std::vector<float>{-1.0f, 0.5f, 1.0f / 32768.0f}));
  EXPECT_EQ(got.sample_rate, 16000u);

  const auto stereo = dir.file("stereo.wav");
  // 9600 interleaved values are 4800 stereo frames, 0.1 s, hence at most 1600 samples at 16 kHz.
  // The 171 allowed below that are 512 input samples at a third of the rate, rounded up.
  harkwell::testing::write_float_wav(stereo, std::vector<float>(2 * 4800, 0.1f), 48000, 2);
  console = capture([&] { got = load_wav_for_model(stereo); });
  EXPECT_THAT(console.out, StartsWith("Audio file info:\n  Sample rate: 48000 Hz\n  Channels: 2\n  Bits per sample: 32\n"
                                      "  Sample format: Float\nReading float samples...\nConverting stereo to mono...\n"
                                      "Resampling from 48000 Hz to 16000 Hz (model requirement)...\nLoaded "));
  EXPECT_LE(got.samples.size(), 1600u);
  EXPECT_GE(got.samples.size(), 1600u - 171u);

  const auto quad = dir.file("quad.wav");
  harkwell::testing::write_float_wav(quad, std::vector<float>(16, 0.1f), 16000, 4);
  // Four channels are refused here, although the speaker track accepts them as one stream.
  EXPECT_EQ(capture([&] { load_wav_for_model(quad); }).error, "Audio with 4 channels is not supported");
  EXPECT_EQ(capture([&] { load_wav_for_model(dir.file("absent.wav")); }).error, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace harkwell

// The pipeline streams each recording through loading, denoising and speech detection
// and keeps only the speech, in temporary files. Its outputs must be those of the
// whole-buffer path: every recording read whole, denoised in the same pieces, detected,
// merged and written by the in-memory functions. Compared byte for byte: the merged
// WAV, every chunk file the transcriber gets, the transcript and the console lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include <fmt/format.h>

#include "platform/runtime/runtime.h"
#include "speech_dsp/denoiser.h"
#include "speech_dsp/resampler.h"
#include "src/audio/number_format.h"
#include "src/audio/speaker_audio.h"
#include "src/audio/wav_float_writer.h"
#include "src/audio/wav_reader.h"
#include "src/transcription/pipeline.h"
#include "tests/support/speech.h"
#include "tests/transcription/fixture_meeting.h"
#include "tests/transcription/test_support.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using harkwell::testing::capture;
using harkwell::testing::read_file;
using harkwell::testing::TempDir;
using harkwell::test_support::speak;

using harkwell::testing::env;

template <class T>
T run_task(rt::Task<T> task) {
  return rt::Runtime::global().block_on(std::move(task));
}

// The recording as the loader made it before it streamed: read whole, mixed down,
// resampled in one call, normalised, denoised in pieces of 500 hops; with its lines.
struct Whole {
  std::vector<float> samples;
  std::string lines;
};
Whole load_whole(const std::string& path, const std::string& denoiser_path) {
  Whole w;
  auto reader = audio::WavReader::open(path);
  const auto spec = reader.spec();
  w.lines = fmt::format("  Sample rate: {}Hz, Channels: {}, Bits: {}\n", spec.sample_rate, spec.channels,
                        spec.bits_per_sample);
  std::vector<float> s = reader.read_f32(32767.0f);
  if (spec.channels == 2) s = mix_stereo_to_mono(s);
  if (spec.sample_rate != 48000) {
    w.lines += fmt::format("  Resampling from {}Hz to 48kHz...\n", spec.sample_rate);
    s = dsp::create_resampler(spec.sample_rate, 48000, 512).resample_samples(s);
  }
  float peak = 0.0f;
  for (float v : s) peak = std::max(peak, std::abs(v));
  if (peak < 0.0001f) {
    w.lines += "  Audio is silent, skipping normalization\n";
  } else {
    const float gain = 0.707f / peak;
    w.lines += fmt::format("  Normalizing audio: peak {} -> {} (gain: {}x)\n", fixed(peak, 4), fixed(0.707f, 4),
                           fixed(gain, 2));
    for (float& v : s) v = std::clamp(v * gain, -1.0f, 1.0f);
  }
  w.samples = s;
  if (!fs::exists(denoiser_path)) {
    w.lines += "  Denoiser model not found, skipping denoising\n";
    return w;
  }
  w.lines += "  Applying denoiser...\n";
  std::optional<dsp::StreamingDenoiser> denoiser;
  try {
    denoiser.emplace(dsp::load_denoiser(denoiser_path));
  } catch (const std::exception&) {
    return w;  // not a model: no denoising
  }
  std::vector<float> out;
  try {
    for (std::size_t at = 0; at < s.size(); at += 240000) {
      auto piece = denoiser->denoise_samples(
          std::span<const float>(s).subspan(at, std::min<std::size_t>(240000, s.size() - at)), 100.0f);
      out.insert(out.end(), piece.begin(), piece.end());
    }
  } catch (const std::exception&) {
    return w;  // the normalised audio, as it was before denoising
  }
  w.samples = std::move(out);
  w.lines += "  Denoising complete\n";
  return w;
}

// A transcriber that keeps every chunk file's bytes and answers with the chunk's number.
struct ChunkLog {
  std::vector<std::vector<std::uint8_t>> files;
};
ChunkTranscriber keeping(ChunkLog& log) {
  return [&log](const std::string&, const std::string& wav) -> rt::Task<TranscriptionResult> {
    log.files.push_back(read_file(wav));
    co_return TranscriptionResult{fmt::format(" words of chunk {} ", log.files.size()), {}};
  };
}

std::string without_timing(std::string text) {
  return std::regex_replace(text, std::regex("completed in [0-9.]+s"), "completed in Xs");
}

TEST(StreamingPipeline, OutputsEqualTheWholeBufferPath) {
  TempDir dir;
  // Two speakers taking turns, over a faint noise floor, the system audio's last phrase
  // running into the recording's end; neither length a whole number of frames, both
  // longer than a denoiser piece and a read block.
  const std::vector<std::pair<bool, const char*>> phrases = {
      {false, "Good morning everyone"}, {true, "The numbers look good"},
      {false, "Let us move on"},        {true, "I will send the report"}};
  std::vector<float> mic, system;
  std::size_t at = 20000;
  for (const auto& [remote, text] : phrases) {
    auto voice = speak(dir.path(), text);
    auto& track = remote ? system : mic;
    track.resize(at, 0.0f);
    track.insert(track.end(), voice.begin(), voice.end());
    at += voice.size() + 30000;
  }
  mic.resize(at + 12345, 0.0f);
  system.resize(system.size() + 777, 0.0f);
  unsigned seed = 7;
  for (auto* track : {&mic, &system})
    for (float& v : *track) v += static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f * 0.002f - 0.001f;
  ASSERT_GT(system.size(), 300000u);
  // The microphone as 16 kHz stereo 16-bit, the system audio as 48 kHz float.
  harkwell::testing::write_float_wav(dir.file("mic48.wav"), mic);
  harkwell::testing::write_float_wav(dir.file("system.wav"), system);
  ASSERT_EQ(std::system(fmt::format("sox {} -r 16000 -c 2 -e signed-integer -b 16 {} 2>/dev/null",
                                    dir.file("mic48.wav"), dir.file("mic.wav"))
                            .c_str()),
            0);

  struct Case {
    const char* name;
    std::string denoiser;
  };
  const Case cases[] = {
      {"shipped denoiser", env("HARKWELL_BUILD_DIR") + "/assets/deepfilternet.onnx"},
      {"denoiser failing on its first run", env("HARKWELL_FIXTURES") + "/denoiser/missing_output.onnx"},
      {"a denoiser that does not load", dir.file("not-a-model")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TranscribeMeetingArgs args{dir.file("model"),       c.denoiser,           dir.file("mic.wav"),
                                     dir.file("system.wav"),  dir.file("merged.wav"), dir.file("transcript.json"),
                                     dir.path().string()};
    fs::create_directories(args.model_path);
    fs::create_directories(dir.file("not-a-model"));

    // The whole-buffer path, through the in-memory functions.
    const Whole user = load_whole(args.mic_audio_path, c.denoiser);
    const Whole remote = load_whole(args.system_audio_path, c.denoiser);
    std::vector<SpeechSegment> user_segments, remote_segments;
    auto detection = capture([&] {
      user_segments = detect_speech_segments(user.samples, false, 48000);
      remote_segments = detect_speech_segments(remote.samples, true, 48000);
    });
    const std::size_t user_count = user_segments.size(), remote_count = remote_segments.size();
    ASSERT_GT(user_count, 0u);
    ASSERT_GT(remote_count, 0u);
    const auto chunks = merge_segments(std::move(user_segments), std::move(remote_segments), 0.0f, 0.0f);
    ChunkLog reference_chunks;
    std::vector<TranscribedSegment> reference_turns;
    auto transcribing = capture([&] {
      reference_turns = run_task(transcribe_chunks(chunks, args.model_path, dir.file("ref"), keeping(reference_chunks)));
    });
    auto writing = capture([&] { write_segments_wav(chunks, dir.file("reference.wav")); });
    std::string full_text;
    for (const auto& t : reference_turns) full_text += (full_text.empty() ? "" : " ") + t.text;
    const std::string reference_json =
        write_conversation_pretty(build_conversation(reference_turns, std::move(full_text)));

    ChunkLog streamed_chunks;
    auto console = capture([&] { run_task(run_transcription_pipeline(args, keeping(streamed_chunks))); });
    ASSERT_EQ(console.error, "") << console.out << console.err;

    EXPECT_EQ(read_file(args.audio_output_path), read_file(dir.file("reference.wav")));
    EXPECT_EQ(streamed_chunks.files, reference_chunks.files);
    EXPECT_EQ(harkwell::testing::read_text(args.transcription_output_path), reference_json);
    const std::string expected = fmt::format(
        "\n=== Meeting Transcription ===\nModel: {}\nMicrophone audio: {}\nSystem audio: {}\n"
        "Audio Output path: {}\nTranscription Output path: {}\n"
        "Step 1: Loading audio files...\nLoading microphone audio...\n{}  Loaded {} samples ({}s)\n"
        "Loading system audio...\n{}  Loaded {} samples ({}s)\n"
        "\nStep 2: Detecting speech segments...\n{}Found {} user speech segments\nFound {} remote speech segments\n"
        "\nStep 3: Merging segments...\nTotal segments: {}\n"
        "\nStep 4: Transcribing conversation turns...\n{}"
        "\nStep 5: Saving merged audio...\n{}Merged audio saved to: {}\n"
        "\nTranscript saved to: {}\n✓ Meeting transcription complete!\n",
        args.model_path, args.mic_audio_path, args.system_audio_path, args.audio_output_path,
        args.transcription_output_path, user.lines, user.samples.size(), fixed(user.samples.size() / 48000.0, 2),
        remote.lines, remote.samples.size(), fixed(remote.samples.size() / 48000.0, 2), detection.out, user_count,
        remote_count, chunks.size(), transcribing.out, writing.out, args.audio_output_path,
        args.transcription_output_path);
    EXPECT_EQ(without_timing(console.out), without_timing(expected));
    if (c.denoiser.ends_with("missing_output.onnx")) {
      EXPECT_THAT(console.err, ::testing::HasSubstr("  Denoiser error: "));
    } else if (c.denoiser.ends_with("not-a-model")) {
      EXPECT_THAT(console.err, ::testing::HasSubstr("  Failed to load denoiser: "));
    } else {
      EXPECT_EQ(console.err, "");
    }
    EXPECT_FALSE(fs::exists(dir.file("temp")));
  }
}

}  // namespace
}  // namespace harkwell

// A whole meeting through the pipeline: spoken phrases laid out as a microphone file
// and a system-audio file in different formats, the fixture speech model and the
// application's denoising model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.h"
#include "src/audio/wav_reader.h"
#include "src/transcription/transcriber_state.h"
#include "tests/transcription/fixture_meeting.h"
#include "tests/transcription/test_support.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using harkwell::testing::capture;
using harkwell::testing::run;
using harkwell::testing::TempDir;
using ::testing::HasSubstr;

TEST(MeetingTranscription, TwoSpeakersEndToEnd) {
  TempDir dir;
  const std::vector<harkwell::testing::Phrase> phrases = {
      {false, "Good morning everyone, shall we start"},
      {true, "Yes, the numbers from last week look good"},
      {false, "Great, let us move on to the plan"},
      {true, "I will send the report tomorrow"},
  };
  // Each phrase in its speaker's track. (Digital silence: the detector's start-up on a noise
  // floor is not what this test is about.)
  const auto spoken = harkwell::testing::write_meeting(dir, dir.file("mic48.wav"), dir.file("sys48.wav"), phrases);

  // The microphone as 16 kHz stereo 16-bit, the system audio as 44.1 kHz mono float.
  ASSERT_EQ(std::system(fmt::format("sox {} -r 16000 -c 2 -e signed-integer -b 16 {} 2>/dev/null && "
                                    "sox {} -r 44100 -e floating-point -b 32 {} 2>/dev/null",
                                    dir.file("mic48.wav"), dir.file("mic.wav"), dir.file("sys48.wav"),
                                    dir.file("system.wav"))
                            .c_str()),
            0);

  const TranscribeMeetingArgs args = harkwell::testing::fixture_meeting_args(dir);
  auto state = new_transcriber_state();
  std::string json;
  auto console = capture([&] { json = rt::Runtime::global().block_on(transcribe_meeting(args, state)); });
  ASSERT_EQ(console.error, "") << console.out << console.err;
  EXPECT_EQ(console.err, "");
  EXPECT_THAT(console.out, HasSubstr("  Sample rate: 16000Hz, Channels: 2, Bits: 16\n  Resampling from 16000Hz to 48kHz...\n"));
  EXPECT_THAT(console.out, HasSubstr("  Sample rate: 44100Hz, Channels: 1, Bits: 32\n  Resampling from 44100Hz to 48kHz...\n"));
  EXPECT_THAT(console.out, HasSubstr("  Denoising complete\n"));
  EXPECT_THAT(console.out, HasSubstr("Total segments: 4\n"));
  EXPECT_THAT(console.out, HasSubstr("Detected CTC model (English-only)\n"));
  EXPECT_THAT(console.out, HasSubstr("  Completed 4 conversation turns\n"));
  EXPECT_THAT(console.out, HasSubstr(fmt::format("Merged audio saved to: {}\n\nTranscript saved to: {}\n"
                                                 "✓ Meeting transcription complete!\n",
                                                 args.audio_output_path, args.transcription_output_path)));
  EXPECT_FALSE(fs::exists(dir.file("work/temp")));

  // The returned record: speakers alternate, chunks lie end to end from the first
  // phrase on, each turn but the last carries one second of silence at its end.
  const auto record = nlohmann::ordered_json::parse(json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"full_conversation", "turns", "statistics"}));
  const auto& turns = record["turns"];
  ASSERT_EQ(turns.size(), 4u);
  std::string joined;
  float total = 0.0f, user = 0.0f;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(turns[i]["speaker"], phrases[i].remote ? "Remote" : "User");
    EXPECT_FALSE(turns[i]["text"].get<std::string>().empty());
    const float start = turns[i]["start_time"], end = turns[i]["end_time"];
    if (i == 0) EXPECT_NEAR(start, spoken[0].first, 0.1f);
    else EXPECT_EQ(start, turns[i - 1]["end_time"].get<float>());
    // The phrase's speech plus the second of silence at a speaker change.
    const float phrase = spoken[i].second - spoken[i].first + (i + 1 < turns.size() ? 1.0f : 0.0f);
    EXPECT_NEAR(end - start, phrase, 0.75f);
    EXPECT_EQ(turns[i]["sentences"][0]["index"], i + 1);
    joined += (i ? " " : "") + turns[i]["text"].get<std::string>();
    total += end - start;
    if (!phrases[i].remote) user += end - start;
  }
  EXPECT_EQ(record["full_conversation"], joined);
  const auto& stats = record["statistics"];
  EXPECT_EQ(stats["total_segments"], 4);
  EXPECT_NEAR(stats["total_duration"].get<float>(), total, 1e-3);
  EXPECT_NEAR(stats["user_percentage"].get<float>(), user / total * 100.0f, 1e-2);
  EXPECT_NEAR(stats["user_percentage"].get<float>() + stats["remote_percentage"].get<float>(), 100.0f, 1e-3);

  // The transcript file is the same record, indented.
  EXPECT_EQ(nlohmann::ordered_json::parse(harkwell::testing::read_text(args.transcription_output_path)), record);
  EXPECT_THAT(harkwell::testing::read_text(args.transcription_output_path), HasSubstr("\n  \"turns\": [\n"));

  // The merged file: 48 kHz mono 16-bit as Python reads it, silent before the first
  // chunk and in the last second of every chunk before a speaker change, as long as
  // the chunks.
  EXPECT_EQ(run("/usr/bin/python3 -c \"import wave;w=wave.open('" + args.audio_output_path +
                "');print(w.getnchannels(),w.getsampwidth(),w.getframerate())\""),
            "1 2 48000\n");
  auto merged = audio::WavReader::open(args.audio_output_path).read_f32(32767.0f);
  const float last_end = turns[3]["end_time"];
  EXPECT_NEAR(static_cast<double>(merged.size()), last_end * 48000.0, 4.0);
  auto silent = [&](float from, float to) {
    for (auto k = static_cast<std::size_t>(from * 48000); k < static_cast<std::size_t>(to * 48000); ++k)
      if (merged[k] != 0.0f) return false;
    return true;
  };
  EXPECT_TRUE(silent(0.0f, turns[0]["start_time"].get<float>() - 0.001f));
  for (std::size_t i = 0; i + 1 < turns.size(); ++i) {
    const float end = turns[i]["end_time"];
    EXPECT_TRUE(silent(end - 0.999f, end - 0.001f)) << i;
    EXPECT_FALSE(silent(end - 1.3f, end - 1.0f)) << i;  // speech right before it
  }
}

}  // namespace
}  // namespace harkwell

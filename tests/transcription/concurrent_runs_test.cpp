// Transcriptions asked for while another runs, of other meetings or of the same one, all with
// the note page's one folder for chunk files: each answers and writes what it does alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "platform/runtime/runtime.h"
#include "src/transcription/transcriber_state.h"
#include "tests/transcription/fixture_meeting.h"
#include "tests/transcription/test_support.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using harkwell::testing::capture;
using harkwell::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// What a run leaves: its answer (or "error: " and the error) and its two files.
struct Outcome {
  std::string answer;
  std::vector<std::uint8_t> merged;
  std::string transcript;
  bool operator==(const Outcome&) const = default;
};

// The note page's layout: recordings, merged files and chunk files in one folder.
TranscribeMeetingArgs meeting_args(const TempDir& dir, const std::string& slug) {
  TranscribeMeetingArgs args = harkwell::testing::fixture_meeting_args(dir);
  const std::string recordings = dir.file("audio-recordings");
  args.mic_audio_path = recordings + "/mic-" + slug + ".wav";
  args.system_audio_path = recordings + "/sys-" + slug + ".wav";
  args.audio_output_path = recordings + "/" + slug + ".wav";
  args.transcription_output_path = dir.file("transcriptions/" + slug + ".json");
  args.tmp_output_path = recordings;
  return args;
}

Outcome outcome_of(std::future<std::string>& answer, const TranscribeMeetingArgs& args) {
  Outcome o;
  try {
    o.answer = answer.get();
  } catch (const std::exception& e) {
    o.answer = std::string("error: ") + e.what();
  }
  o.merged = harkwell::testing::read_file(args.audio_output_path);
  o.transcript = harkwell::testing::read_text(args.transcription_output_path);
  return o;
}

TEST(ConcurrentTranscriptions, EachRunAnswersAndWritesWhatItDoesAlone) {
  TempDir dir;
  fs::create_directories(dir.path() / "audio-recordings");
  fs::create_directories(dir.path() / "transcriptions");
  // Several chunks each, so that chunk positions of the two meetings meet.
  const std::map<std::string, std::vector<harkwell::testing::Phrase>> meetings = {
      {"a",
       {{false, "Good morning everyone, shall we start"},
        {true, "Yes, the numbers from last week look good"},
        {false, "Great, let us move on to the plan"},
        {true, "I will send the report tomorrow"}}},
      {"b",
       {{true, "Can everybody hear me now"},
        {false, "Yes, loud and clear"},
        {true, "Then let us look at the budget"},
        {false, "The budget is on the second page"},
        {true, "Thank you, that is all for today"}}},
  };
  for (const auto& [slug, phrases] : meetings) {
    const auto args = meeting_args(dir, slug);
    harkwell::testing::write_meeting(dir, args.mic_audio_path, args.system_audio_path, phrases);
  }

  auto state = new_transcriber_state();
  // Runs asked for at once, each of the named meeting; their outcomes in the same order.
  auto run_at_once = [&](const std::vector<std::string>& slugs) {
    std::vector<Outcome> outcomes;
    auto console = capture([&] {
      std::vector<std::future<std::string>> answers;
      for (const auto& slug : slugs)
        answers.push_back(rt::Runtime::global().submit(transcribe_meeting(meeting_args(dir, slug), state)));
      for (std::size_t i = 0; i < slugs.size(); ++i)
        outcomes.push_back(outcome_of(answers[i], meeting_args(dir, slugs[i])));
    });
    return std::pair(outcomes, console);
  };

  std::map<std::string, Outcome> alone;
  for (const auto& [slug, _] : meetings) {
    auto [outcomes, console] = run_at_once({slug});
    ASSERT_THAT(outcomes[0].answer, Not(HasSubstr("error: "))) << console.out << console.err;
    ASSERT_THAT(outcomes[0].answer, HasSubstr("\"speaker\":\"Remote\"")) << slug;
    EXPECT_EQ(console.err, "") << slug;
    alone[slug] = outcomes[0];
  }
  ASSERT_NE(alone["a"].answer, alone["b"].answer);

  struct Case {
    const char* name;
    std::vector<std::string> slugs;
  };
  const Case cases[] = {
      {"two meetings at once", {"a", "b"}},
      {"one meeting twice at once", {"a", "a"}},
      {"three runs, two of one meeting", {"b", "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [outcomes, console] = run_at_once(c.slugs);
    for (std::size_t i = 0; i < c.slugs.size(); ++i) {
      EXPECT_EQ(outcomes[i].answer, alone[c.slugs[i]].answer) << "run " << i;
      EXPECT_TRUE(outcomes[i] == alone[c.slugs[i]]) << "run " << i << ": the files on disk";
    }
    EXPECT_EQ(console.err, "");
    // One run at a time: each ends before the next one's first line.
    std::string order;
    for (std::size_t at = 0; at < console.out.size();) {
      const std::size_t start = console.out.find("=== Meeting Transcription ===", at);
      const std::size_t end = console.out.find("✓ Meeting transcription complete!", at);
      if (start == std::string::npos && end == std::string::npos) break;
      order += start < end ? "[" : "]";
      at = std::min(start, end) + 1;
    }
    std::string expected;
    for (std::size_t i = 0; i < c.slugs.size(); ++i) expected += "[]";
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(fs::exists(dir.path() / "audio-recordings" / "temp"));
  }
}

}  // namespace
}  // namespace harkwell

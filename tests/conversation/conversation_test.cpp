/*
 * Checks how build_conversation turns transcribed segments into speaker turns, numbered sentences
 * and speaking-time statistics, and how the result is written as JSON, compact or indented. The
 * tests make their segments with seg, pass them on with the full text, and look at the returned
 * object or at its written form. The JSON is compared as exact text, so key order, number format
 * and indentation are held fixed as well. The last test takes its expected text from the source
 * tree, found through HARKWELL_SOURCE_DIR.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "src/transcription/conversation.h"

namespace harkwell {
namespace {

TranscribedSegment seg(const char* text, float start, float end, bool remote) {
  return TranscribedSegment{text, start, end, remote};
}

std::string read_data(const char* name) {
  std::ifstream in(std::string(std::getenv("HARKWELL_SOURCE_DIR")) + "/tests/conversation/data/" + name,
                   std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives an empty string, which then shows as a mismatch in the
  // comparing test.
  ss << in.rdbuf();
  return ss.str();
}

TEST(Conversation, NoSegments) {
  // With a total of zero the percentages are written as 0.0; there is no duration to divide by.
  auto r = build_conversation({}, "");
  EXPECT_TRUE(r.turns.empty());
  EXPECT_EQ(write_conversation_pretty(r),
            "{\n"
            "  \"full_conversation\": \"\",\n"
            "  \"turns\": [],\n"
            "  \"statistics\": {\n"
            "    \"total_duration\": 0.0,\n"
            "    \"user_duration\": 0.0,\n"
            "    \"user_percentage\": 0.0,\n"
            "    \"remote_duration\": 0.0,\n"
            "    \"remote_percentage\": 0.0,\n"
            "    \"total_segments\": 0\n"
            "  }\n"
            "}");
  EXPECT_EQ(conversation_to_json(r),
            R"({"full_conversation":"","turns":[],"statistics":{"total_duration":0.0,"user_duration":0.0,)"
            R"("user_percentage":0.0,"remote_duration":0.0,"remote_percentage":0.0,"total_segments":0}})");
}

TEST(Conversation, OnlyASpeakerChangeStartsATurn) {
  // User, User (after a long pause), Remote, User.
  auto r = build_conversation({seg("a", 1.0f, 2.0f, false), seg("b", 60.0f, 61.5f, false),
                               seg("c", 62.0f, 63.0f, true), seg(" d ", 64.0f, 64.5f, false)},
                              "a b c d");
  ASSERT_EQ(r.turns.size(), 3u);
  EXPECT_EQ(r.turns[0].speaker, "User");
  EXPECT_EQ(r.turns[0].start_time, 1.0f);
  // A turn runs from the start of its first segment to the end of its last, the 58-second pause
  // included.
  EXPECT_EQ(r.turns[0].end_time, 61.5f);
  EXPECT_EQ(r.turns[0].text, "a b");
  ASSERT_EQ(r.turns[0].sentences.size(), 2u);
  // Sentence numbers start at 1 and run on across turns: 1 and 2 here, then 3, then 4.
  EXPECT_EQ(r.turns[0].sentences[1].index, 2u);
  EXPECT_EQ(r.turns[1].speaker, "Remote");
  EXPECT_EQ(r.turns[1].sentences[0].index, 3u);
  EXPECT_EQ(r.turns[2].sentences[0].index, 4u);
  EXPECT_EQ(r.turns[2].sentences[0].text, "d");
  EXPECT_EQ(r.statistics.total_segments, 4u);
}

TEST(Conversation, SentenceTextsTrimmedOfUnicodeWhiteSpaceAndJoinedWithOneSpaceEach) {
  struct Case {
    std::vector<const char*> texts;  // one speaker, one turn
    std::vector<std::string> sentences;
    std::string turn;
  };
  // An empty sentence keeps its place and its separator: "a", "" and "c" join to "a  c" with two
  // blanks, and a leading empty text leaves a blank in front.
  const std::vector<Case> cases = {
      {{"", "b"}, {"", "b"}, " b"},
      {{"a", "", "c"}, {"a", "", "c"}, "a  c"},
      {{"a", ""}, {"a", ""}, "a "},
      {{"\u00A0x\u3000", "\u2003\u2028y\u0085"}, {"x", "y"}, "x y"},
      {{" \t\n\v\f\r", "z\u00A0"}, {"", "z"}, " z"},
      {{"\u200Bkept\u200B"}, {"\u200Bkept\u200B"}, "\u200Bkept\u200B"},  // zero width space is no white space
  };
  for (const auto& c : cases) {
    std::vector<TranscribedSegment> segments;
    for (std::size_t i = 0; i < c.texts.size(); ++i)
      segments.push_back(seg(c.texts[i], static_cast<float>(i), static_cast<float>(i) + 0.5f, true));
    auto r = build_conversation(segments, "");
    ASSERT_EQ(r.turns.size(), 1u);
    EXPECT_EQ(r.turns[0].text, c.turn) << c.turn;
    std::vector<std::string> sentences;
    for (const auto& s : r.turns[0].sentences) sentences.push_back(s.text);
    EXPECT_EQ(sentences, c.sentences) << c.turn;
  }
}

TEST(Conversation, StatisticsTable) {
  struct Case {
    std::vector<TranscribedSegment> segments;
    const char* expected_statistics;
  };
  // Durations add up segment lengths without the gaps: the first case ends at 3.5 but totals 3.0.
  // In the last, 0.5 of 1.5 seconds gives 33.333336, the digits of single-precision arithmetic.
  const Case cases[] = {
      {{seg("u", 0.0f, 1.5f, false), seg("r", 2.0f, 3.5f, true)},
       R"({"total_duration":3.0,"user_duration":1.5,"user_percentage":50.0,"remote_duration":1.5,)"
       R"("remote_percentage":50.0,"total_segments":2})"},
      {{seg("u", 0.0f, 1.0f, false), seg("v", 2.0f, 4.0f, false)},
       R"({"total_duration":3.0,"user_duration":3.0,"user_percentage":100.0,"remote_duration":0.0,)"
       R"("remote_percentage":0.0,"total_segments":2})"},
      {{seg("u", 0.0f, 0.5f, false), seg("r", 1.0f, 2.0f, true)},
       R"({"total_duration":1.5,"user_duration":0.5,"user_percentage":33.333336,"remote_duration":1.0,)"
       R"("remote_percentage":66.66667,"total_segments":2})"},
  };
  for (const auto& c : cases) {
    std::string json = conversation_to_json(build_conversation(c.segments, ""));
    auto at = json.find("\"statistics\":");
    ASSERT_NE(at, std::string::npos);
    // Skips the 13 characters of the key with its quotes and colon, and drops the outer closing
    // brace as the 14th. This needs statistics to be the last key.
    EXPECT_EQ(json.substr(at + 13, json.size() - at - 14), c.expected_statistics);
  }
}

TEST(Conversation, IndentedFileMatchesHandWrittenExpectation) {
  // The third text holds quotes and a tab, so escaping is covered too.
  auto r = build_conversation({seg("Hello there.", 0.3f, 1.5f, false), seg("How are you?", 1.5f, 3.0f, false),
                               seg("\"Fine\", thanks.\tOK", 4.0f, 5.5f, true)},
                              "Hello there. How are you? \"Fine\", thanks.\tOK");
  EXPECT_EQ(write_conversation_pretty(r), read_data("user_remote_user.json"));
}

}  // namespace
}  // namespace harkwell

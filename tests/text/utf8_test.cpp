/*
 * Checks the UTF-8 helpers against byte strings written as escapes, so that ill-formed input can
 * be spelled out. One table drives decoding, validation and re-encoding together. The other tests
 * cover lossy repair and the helpers that count, cut and step by character.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace harkwell::text;

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, DecodesWellFormedCharactersAndRejectsTheRest) {
  struct Case {
    std::string in;
    std::optional<char32_t> cp;
    std::size_t len;
  };
  for (const auto& c : std::vector<Case>{
           {"a", U'a', 1},
           {"\xC3\xA9", U'\u00E9', 2},
           {"\xE2\x96\x81", U'\u2581', 3},
           {"\xF0\x9F\x8E\x89", U'\U0001F389', 4},
           {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
           {"\xC0\xAF", std::nullopt, 1},          // overlong
           {"\xE0\x80\x80", std::nullopt, 1},      // overlong
           {"\xED\xA0\x80", std::nullopt, 1},      // surrogate
           {"\xF4\x90\x80\x80", std::nullopt, 1},  // above U+10FFFF
           {"\xF5\x80\x80\x80", std::nullopt, 1},
           {"\x80", std::nullopt, 1},              // stray continuation byte
           {"\xE2\x96", std::nullopt, 1},          // cut short
       }) {
    SCOPED_TRACE(c.in);
    // Starts at a length no row expects, so a decoder that leaves it unset on ill-formed input
    // fails the check below.
    std::size_t len = 99;
    EXPECT_EQ(decode_utf8(c.in, 0, len), c.cp);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(is_valid_utf8(c.in), c.cp.has_value());
    if (c.cp) {
      std::string back;
      append_utf8(back, *c.cp);
      EXPECT_EQ(back, c.in);
    }
  }
}

TEST(Utf8, LossyMarksEachMaximalIllFormedSubpartOnce) {
  // 0xFF can start nothing and gets its own mark; 0xE2 0x96 is a proper beginning broken off by
  // 'x', so the two bytes share one.
  EXPECT_EQ(utf8_lossy("\xFF\xE2\x96x"), kFffd + kFffd + "x");
  EXPECT_EQ(utf8_lossy("\xE2\x82\xE2\x82\xAC"), kFffd + "\xE2\x82\xAC");
  // Only 0xA0 to 0xBF may follow 0xE0, so 0x80 does not belong to it and each byte is marked
  // separately.
  EXPECT_EQ(utf8_lossy("\xE0\x80\x80"), kFffd + kFffd + kFffd);
  EXPECT_EQ(utf8_lossy("a\xF0\x9F\x8E"), "a" + kFffd);
}

TEST(Utf8, CountsCutsAndStepsByCharacter) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x8E\x89z";
  EXPECT_EQ(utf8_length(s), 4u);
  EXPECT_EQ(utf8_prefix(s, 0), "");
  EXPECT_EQ(utf8_prefix(s, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix(s, 3), "a\xC3\xA9\xF0\x9F\x8E\x89");
  EXPECT_EQ(utf8_prefix(s, 10), s);
  // The characters begin at 0, 1, 3 and 7 and the text ends at 8: offset 2 lies inside the é and
  // moves on to 3, while a boundary such as 7 stays put.
  EXPECT_EQ(next_char_boundary(s, 2), 3u);
  EXPECT_EQ(next_char_boundary(s, 4), 7u);
  EXPECT_EQ(next_char_boundary(s, 7), 7u);
  EXPECT_EQ(next_char_boundary(s, 8), 8u);
  EXPECT_EQ(utf8_sequence_length('a'), 1u);
  EXPECT_EQ(utf8_sequence_length(0x80), 1u);
  EXPECT_EQ(utf8_sequence_length(0xC3), 2u);
  EXPECT_EQ(utf8_sequence_length(0xE2), 3u);
  EXPECT_EQ(utf8_sequence_length(0xF0), 4u);
}

}  // namespace

/*
 * Pins down how recognised token ids become timed text: first tokens, then words, then sentences,
 * plus the Unicode helpers. Most grouping tests feed synthetic pieces of equal length into one
 * stage and compare only the resulting texts; separate tests check the times. The first test
 * instead carries one utterance through all the stages, so its expectations depend on each of
 * them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech_model/text_util.h"
#include "speech_model/tokens.h"

namespace harkwell {
// Readable failure output for timed tokens.
void PrintTo(const TimedToken& t, std::ostream* os) { *os << "'" << t.text << "' " << t.start << "-" << t.end; }
}  // namespace harkwell

namespace harkwell::speech {
namespace {

const std::string M = "\xE2\x96\x81";  // word marker

// Tokens one after another, each 0.1 s long, from piece texts.
std::vector<TimedToken> pieces(const std::vector<std::string>& texts) {
  std::vector<TimedToken> out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Both bounds come from the index, not from a running sum, so each piece ends on exactly the
    // value at which the next one starts.
    out.push_back({texts[i], 0.1f * static_cast<float>(i), 0.1f * static_cast<float>(i + 1)});
  }
  return out;
}

std::vector<std::string> texts(const std::vector<TimedToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) out.push_back(t.text);
  return out;
}

TEST(AssembleTdtTokensTest, TimesTokensFromTheirFrames) {
  Vocabulary vocab{{"<blk>", M + "Hello", ",", M + "world", "."}};
  // A hop of 160 samples at 16000 Hz is 0.01 s, and the expected times put eight hops in a frame:
  // frame 2 is 0.16 s, frame 5 is 0.4 s.
  const std::vector<uint32_t> ids{1, 2, 3, 4}, frames{0, 2, 5, 5}, durations{1, 2, 0, 1};
  auto [text, tokens] = assemble_tdt_tokens(vocab, ids, frames, durations, 160, 16000);
  EXPECT_EQ(text, "Hello, world.");
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0], (TimedToken{" Hello", 0.0f, 0.16f}));
  // The end comes from the next token's frame, not from the duration: frame 2 plus duration 2
  // would give 0.32 s, but the next token sits on frame 5.
  EXPECT_EQ(tokens[1], (TimedToken{",", 0.16f, 0.4f}));
  // Two tokens share frame 5, so the earlier one has zero length.
  EXPECT_EQ(tokens[2], (TimedToken{" world", 0.4f, 0.4f}));
  // With no following token to end it, the last one is expected to end 0.01 s after its start.
  EXPECT_EQ(tokens[3], (TimedToken{".", 0.4f, 0.4f + 0.01f}));

  const auto words = tokens_to_text(tokens, TimestampMode::Words);
  EXPECT_EQ(texts(words), (std::vector<std::string>{"Hello", ",", "world", "."}));
  // Each punctuation mark is a word entry of its own, hence the spaces before them; sentence
  // grouping attaches the marks again.
  EXPECT_EQ(join_entries(words), "Hello , world .");
  const auto sentences = tokens_to_text(tokens, TimestampMode::Sentences);
  ASSERT_EQ(sentences.size(), 1u);
  EXPECT_EQ(sentences[0], (TimedToken{"Hello, world.", 0.0f, 0.41f}));
  EXPECT_EQ(tokens_to_text(tokens, TimestampMode::Tokens), tokens);
}

TEST(AssembleTdtTokensTest, SpecialPiecesAndUnknownIds) {
  // Only the blank and padding pieces vanish. The unknown piece, a lone "<", an unclosed "<x" and
  // an empty piece stay, so dropping everything that begins with "<" would break this test.
  Vocabulary vocab{{"<unk>", M + "a", "<blk>", "<pad>", "<", "<x", M + "b", ""}};
  // id 9 is outside the vocabulary: skipped, yet its frame still ends the token before it.
  const std::vector<uint32_t> ids{0, 1, 2, 3, 4, 5, 9, 6, 7}, frames{0, 1, 2, 3, 4, 5, 6, 7, 8}, durations(9, 0);
  auto [text, tokens] = assemble_tdt_tokens(vocab, ids, frames, durations, 160, 16000);
  EXPECT_EQ(texts(tokens), (std::vector<std::string>{"<unk>", " a", "<", "<x", " b", ""}));
  // The final empty token leaves no trace in the text; only the list above shows it was kept.
  EXPECT_EQ(text, "<unk> a<<x b");
  EXPECT_FLOAT_EQ(tokens[3].end, 0.48f);  // "<x" on frame 5 ends at frame 6, the skipped id's frame
  EXPECT_FLOAT_EQ(tokens[4].start, 0.56f);
}

// A repeat is compared with the last kept word after Unicode lower-casing, and the first spelling
// survives. The sigma row needs context-aware lowering: a capital sigma at the end of a word must
// become the final form to match the second piece.
TEST(WordGroupingTest, EdgeCases) {
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> words;
  } cases[] = {
      {"pieces without a marker continue", {M + "walk", "ing", M + "home"}, {"walking", "home"}},
      {"repeat dropped ignoring case", {M + "the", M + "The", M + "cat"}, {"the", "cat"}},
      {"only the word just kept counts", {M + "the", M + "cat", M + "the"}, {"the", "cat", "the"}},
      {"apostrophe after a marker joins", {M + "it", M + "'s"}, {"it's"}},
      {"apostrophe without a marker joins", {M + "don", "'t"}, {"don't"}},
      {"punctuation is its own word", {M + "wait", "...", M + "what", "?", "!"}, {"wait", "...", "what", "?", "!"}},
      {"first token always starts a word", {"ing", "s"}, {"ings"}},
      {"leading space counts as a marker", {" hello", " world"}, {"hello", "world"}},
      {"whitespace-only tokens are skipped", {M + "a", " ", "\xE3\x80\x80", M + "b"}, {"a", "b"}},
      {"unicode case folding", {M + "\xC3\x84pfel", M + "\xC3\xA4pfel"}, {"\xC3\x84pfel"}},
      {"final sigma", {M + "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", M + "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
       {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"}},
      {"non-ascii symbol is wordy", {M + "caf", "\xC3\xA9"}, {"caf\xC3\xA9"}},
      {"several markers stripped", {M + M + "x", M + " y"}, {"x", "y"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(texts(group_word_timestamps(pieces(c.pieces))), c.words) << c.name;
  }
}

TEST(WordGroupingTest, WordTimesSpanTheirTokens) {
  // The token before a new word ends the previous word, even when it was skipped.
  const auto words = group_word_timestamps(pieces({M + "a", "b", " ", M + "c", "d"}));
  ASSERT_EQ(words.size(), 2u);
  // The skipped space spans 0.2 to 0.3 s, so the word ends at 0.3 although "b" ends at 0.2.
  EXPECT_EQ(words[0], (TimedToken{"ab", 0.0f, 0.3f}));
  EXPECT_EQ(words[1], (TimedToken{"cd", 0.3f, 0.5f}));

  // A word that continues after skipped leading tokens starts at its first kept piece.
  const auto late = group_word_timestamps(pieces({" ", "x", "y"}));
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0], (TimedToken{"xy", 0.1f, 0.3f}));
}

// A point anywhere in a word closes the sentence, so "3.5" and "Mr." do too. A lone comma,
// semicolon, colon or closing bracket joins without a space, while ",," and "(e" keep theirs.
TEST(SentenceTest, EndersCloseSentences) {
  const struct {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> sentences;
  } cases[] = {
      {"question and exclamation", {"Hi", "!", "How", "are", "you", "?"}, {"Hi!", "How are you?"}},
      {"a number with a point ends one", {"it", "costs", "3.5", "euros"}, {"it costs 3.5", "euros"}},
      {"an abbreviation ends one", {"Mr.", "Smith", "came"}, {"Mr.", "Smith came"}},
      {"no ender gives one sentence", {"just", "words"}, {"just words"}},
      {"attaching punctuation", {"a", ",", "b", ";", "c", ":", "d", ")", "(e"}, {"a, b; c: d) (e"}},
      {"only one-character words attach", {"so", ",,", "x"}, {"so ,, x"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(group_sentences(pieces(c.words))), c.sentences) << c.name;
  }
  // The trailing words have no ender, yet they still form a sentence that runs to the end of the
  // last word.
  const auto timed = group_sentences(pieces({"Hi", "!", "How", "are", "you"}));
  ASSERT_EQ(timed.size(), 2u);
  EXPECT_EQ(timed[0], (TimedToken{"Hi!", 0.0f, 0.2f}));
  EXPECT_EQ(timed[1], (TimedToken{"How are you", 0.2f, 0.5f}));
}

TEST(TextUtilTest, TrimAndLowerCase) {
  // The no-break and ideographic spaces at the ends go, while the inner space stays.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0 a b \t\xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(to_lower_unicode("\xC4\xB0stanbul"), "i\xCC\x87stanbul");
  EXPECT_EQ(to_lower_unicode("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // initial sigma stays medial
  // A byte that is not valid UTF-8 passes through unchanged.
  EXPECT_EQ(to_lower_unicode("ABC\xFF"), "abc\xFF");
  EXPECT_EQ(utf8_lossy("a\xC3\xA9"), "a\xC3\xA9");
  EXPECT_EQ(utf8_lossy("a\xC3"), "a\xEF\xBF\xBD");
  // The stray byte and the truncated two-byte sequence each become one replacement character, and
  // the "x" after them survives.
  EXPECT_EQ(utf8_lossy("\xFF\xE2\x96x"), "\xEF\xBF\xBD\xEF\xBF\xBDx");
  // Offset 2 falls inside the two-byte character, so it moves up to 3; offset 1 is already a
  // boundary and stays.
  EXPECT_EQ(next_char_boundary("a\xC3\xA9", 2), 3u);
  EXPECT_EQ(next_char_boundary("a\xC3\xA9", 1), 1u);
}

}  // namespace
}  // namespace harkwell::speech

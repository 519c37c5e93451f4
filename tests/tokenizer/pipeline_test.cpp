// The stages around the model, each checked alone on the pieces it produces.
#include "platform/tokenizer/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harkwell::tok::detail {
namespace {

// Builds the stage from its JSON description and runs it on one piece holding the whole text. The
// split happens in place, so the result is read back from the same vector. at_start tells the
// stage whether the piece opens the input, which the Metaspace scheme "first" depends on.
std::vector<std::string> pre_tokenize(const Json& description, std::string text, bool at_start = true) {
  const auto pre = make_pre_tokenizer(&description);
  std::vector<Piece> pieces{{std::move(text), at_start}};
  pre->split(pieces);
  std::vector<std::string> out;
  for (auto& p : pieces) out.push_back(p.text);
  return out;
}

using Strings = std::vector<std::string>;

TEST(TokenizerSplit, EveryBehaviour) {
  struct Case {
    const char* behavior;
    bool invert;
    Strings expected;
  };
  // The dashes of a-b--c match one at a time. MergedWithNext joins a dash to the text after it;
  // the first of the double dash meets another match there and stays alone, hence "-", "-c".
  // Contiguous joins neighbouring matches into "--". With invert the letters are the matches, so
  // Removed leaves three dashes and MergedWithPrevious hangs b and c on the dash before them.
  const std::vector<Case> cases = {
      {"Removed", false, {"a", "b", "c"}},
      {"Isolated", false, {"a", "-", "b", "-", "-", "c"}},
      {"MergedWithPrevious", false, {"a-", "b-", "-", "c"}},
      {"MergedWithNext", false, {"a", "-b", "-", "-c"}},
      {"Contiguous", false, {"a", "-", "b", "--", "c"}},
      {"Removed", true, {"-", "-", "-"}},
      {"MergedWithPrevious", true, {"a", "-b", "-", "-c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.behavior) + (c.invert ? " inverted" : ""));
    const Json d = {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior}, {"invert", c.invert}};
    EXPECT_EQ(pre_tokenize(d, "a-b--c"), c.expected);
  }
}

TEST(TokenizerSplit, RegexesOfByteLevelModels) {
  const char* qwen =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  const Json split = {{"type", "Split"}, {"pattern", {{"Regex", qwen}}}, {"behavior", "Isolated"}, {"invert", false}};
  struct Case {
    const char* text;
    Strings expected;
  };
  // A letter run may take one leading character that is no letter, digit or line break, so "
  // hello" keeps its space while a space before a digit stands alone. Of the two spaces before
  // "world", \s+(?!\S) gives one back because a letter follows them, and the word then takes it.
  const std::vector<Case> cases = {
      {"I'm 123 hello\n\n  world", {"I", "'m", " ", "1", "2", "3", " hello", "\n\n", " ", " world"}},
      {"WE'LL GO", {"WE", "'LL", " GO"}},
      {"naïve 日本語!!\n", {"naïve", " 日本語", "!!\n"}},
      {"x\u3000y", {"x", "\u3000y"}},  // an ideographic space is a separator, not a letter
      {"٣٤", {"٣", "٤"}},              // Arabic-Indic digits are digits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pre_tokenize(split, c.text), c.expected);
  }
  // The classic byte-level split, then every byte as its printable stand-in.
  const Json gpt2 = {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"use_regex", true}};
  // add_prefix_space accounts for the first Ġ. Bytes 0 to 32 are all moved up in order, so the
  // space becomes 256 + 32 = U+0120, Ġ, and the line feed 256 + 10 = U+010A, Ċ.
  EXPECT_EQ(pre_tokenize(gpt2, "Hello world's  end\n"), (Strings{"ĠHello", "Ġworld", "'s", "Ġ", "Ġend", "Ċ"}));
}

TEST(TokenizerMetaspacePieces, PrependSchemesAndSplitting) {
  struct Case {
    Json options;
    bool at_start;
    Strings expected;
  };
  // Each space becomes ▁ and starts a new piece, so the double space leaves a ▁ on its own.
  // "first" adds the leading mark only when the piece opens the input, "always" regardless of
  // that, and add_prefix_space set to false gives the same as "never".
  const std::vector<Case> cases = {
      {{{"prepend_scheme", "always"}}, true, {"▁hello", "▁", "▁world"}},
      {{{"prepend_scheme", "always"}}, false, {"▁hello", "▁", "▁world"}},
      {{{"prepend_scheme", "first"}}, true, {"▁hello", "▁", "▁world"}},
      {{{"prepend_scheme", "first"}}, false, {"hello", "▁", "▁world"}},
      {{{"prepend_scheme", "never"}}, true, {"hello", "▁", "▁world"}},
      {{{"add_prefix_space", false}}, true, {"hello", "▁", "▁world"}},
      {{{"prepend_scheme", "always"}, {"split", false}}, true, {"▁hello▁▁world"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.dump());
    Json d = c.options;
    d["type"] = "Metaspace";
    d["replacement"] = "▁";
    EXPECT_EQ(pre_tokenize(d, "hello  world", c.at_start), c.expected);
  }
}

TEST(TokenizerWhitespace, WordsAndPunctuation) {
  // Whitespace also parts punctuation from words; WhitespaceSplit, below, cuts at spaces alone and
  // keeps "Hello," whole.
  EXPECT_EQ(pre_tokenize({{"type", "Whitespace"}}, "Hello, world!  ok"),
            (Strings{"Hello", ",", "world", "!", "ok"}));
  // Spaces and word characters are Unicode-wide, not ASCII only.
  EXPECT_EQ(pre_tokenize({{"type", "WhitespaceSplit"}}, " Hello,\tworld!\n\u3000naïve"),
            (Strings{"Hello,", "world!", "naïve"}));
  EXPECT_EQ(pre_tokenize({{"type", "Whitespace"}}, "naïve café"), (Strings{"naïve", "café"}));
}

TEST(TokenizerNormalizers, EachKind) {
  struct Case {
    Json description;
    const char* input;
    const char* expected;
  };
  // NFC and NFD only compose or take apart accents, while NFKC also folds look-alikes: the fi
  // ligature becomes two letters and the circled one a plain 1. Prepend leaves empty text empty.
  const std::vector<Case> cases = {
      {{{"type", "NFC"}}, "e\xCC\x81t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {{{"type", "NFD"}}, "\xC3\xA9", "e\xCC\x81"},
      {{{"type", "NFKC"}}, "\xEF\xAC\x81 \xE2\x91\xA0", "fi 1"},
      {{{"type", "Lowercase"}}, "ÀB Straße", "àb straße"},
      {{{"type", "Prepend"}, {"prepend", "▁"}}, "a", "▁a"},
      {{{"type", "Prepend"}, {"prepend", "▁"}}, "", ""},
      {{{"type", "Replace"}, {"pattern", {{"Regex", " {2,}"}}}, {"content", " "}}, "a   b  c", "a b c"},
      {{{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, " \t x y \n", "x y"},
      {{{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}}, "  x  ", "  x"},
      {{{"type", "Sequence"},
        {"normalizers",
         {{{"type", "Prepend"}, {"prepend", "▁"}},
          {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}}}}},
       "Hey you",
       "▁Hey▁you"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description.dump());
    const auto n = make_normalizer(&c.description);
    std::string text = c.input;
    n->apply(text);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(TokenizerDecoders, EachKind) {
  struct Case {
    Json description;
    Strings tokens;
    const char* expected;
  };
  // ByteFallback judges a run of byte tokens as a whole: C3 A9 alone is é, but C3 A9 C3 is
  // ill-formed and gives one U+FFFD for each of its three bytes. Strip takes at most start and
  // stop characters off each token, so "___a__" becomes "_a_". BPEDecoder turns the suffix into a
  // space except on the last token.
  const std::vector<Case> cases = {
      {{{"type", "ByteLevel"}}, {"Ġna", "Ã¯", "ve", "Ċ"}, " naïve\n"},
      {{{"type", "ByteLevel"}}, {"<|im_end|>", "ĠðŁ"}, "<|im_end|> \xF0\x9F"},  // stops inside a character
      {{{"type", "ByteFallback"}}, {"a", "<0xC3>", "<0xA9>", "b", "<0xC3>"}, "a\xC3\xA9" "b\xEF\xBF\xBD"},
      {{{"type", "ByteFallback"}}, {"<0xC3>", "<0xA9>", "<0xC3>"}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{{"type", "Strip"}, {"content", "_"}, {"start", 2}, {"stop", 1}}, {"___a__", "b_"}, "_a_b"},
      {{{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}}, {"▁a▁b"}, " a b"},
      {{{"type", "BPEDecoder"}, {"suffix", "</w>"}}, {"hel", "lo</w>", "you</w>"}, "hello you"},
      {{{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", "never"}}, {"▁a", "▁b"}, " a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description.dump());
    const auto d = make_decoder(&c.description);
    Strings tokens = c.tokens;
    d->decode_chain(tokens);
    // The rows fix the resulting text, not how a decoder divides it among tokens, so the tokens
    // are joined before comparing.
    std::string joined;
    for (const auto& t : tokens) joined += t;
    EXPECT_EQ(joined, c.expected);
  }
}

}  // namespace
}  // namespace harkwell::tok::detail

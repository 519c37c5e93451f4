/*
 * Runs whole tokenizers, built from JSON in the test or from data files, through encoding,
 * decoding and lookup. Most tests start from qwen_like(), change a field or add a token, and pass
 * the result to load(); pieces() then turns the ids back into readable token texts. Smaller
 * descriptions isolate BPE merging, and two data files cover the Metaspace and Unigram shapes. The
 * last tests pin down which errors appear on loading and which only on encoding. Expected ids
 * depend on the order in which qwen_like() hands them out.
 */
#include "platform/tokenizer/tokenizer.h"
#include "tests/tokenizer/byte_level_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace harkwell::tok {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// TOKENIZER_TEST_DATA has to be defined by the build as the folder that holds the JSON files.
std::filesystem::path data_file(const char* name) { return std::filesystem::path(TOKENIZER_TEST_DATA) / name; }

using tok::testing::byte_alphabet;
using tok::testing::kQwenPattern;

// A small model shaped like a Qwen-family file: NFC, a regex split, byte-level BPE and chat
// markers as added tokens. Ids 0-255 are the single bytes; merged tokens follow.
json qwen_like() {
  json vocab = json::object();
  const auto chars = byte_alphabet();
  for (int b = 0; b < 256; ++b) vocab[chars[b]] = b;
  // The order is both the merge rank and the id: "Ġt" gets 256, "he" 257 and so on up to "Ġworld"
  // with 264. Both halves of a merge must already be tokens, so "Ġwor" has to exist for the last
  // one. Inserting an entry shifts the ids the tests below spell out.
  const std::vector<std::string> merges = {"Ġ t", "h e", "Ġt he", "i n", "Ġ w", "o r", "l d", "Ġw or", "Ġwor ld"};
  int id = 256;
  for (const auto& m : merges) {
    const auto space = m.find(' ');
    vocab[m.substr(0, space) + m.substr(space + 1)] = id++;
  }
  json added = json::array();
  // The added tokens take 1000 to 1003 in the order listed. The ids from 265 to 999 stay
  // unassigned, which the lookup test relies on when it asks for 999.
  int added_id = 1000;
  for (auto [content, special] : {std::pair{"<|endoftext|>", true}, std::pair{"<|im_start|>", true},
                                  std::pair{"<|im_end|>", true}, std::pair{"<think>", false}})
    added.push_back({{"id", added_id++}, {"content", content}, {"single_word", false}, {"lstrip", false},
                     {"rstrip", false}, {"normalized", false}, {"special", special}});
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", kQwenPattern}}}, {"behavior", "Isolated"}, {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}}}}},
      {"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"byte_fallback", false},
        {"vocab", vocab},
        {"merges", merges}}},
  };
}

// Goes through text, so a description built in a test is parsed just as the contents of a file
// would be.
Tokenizer load(const json& j) { return Tokenizer::from_json(j.dump()); }

// Token texts of an encoding, joined with '|', to make expectations readable.
std::string pieces(const Tokenizer& t, std::string_view text) {
  // Encodes without the second argument, so tokens from a post-processor template do not show up
  // here. value() throws if an id has no token, which fails the test instead of hiding a gap.
  std::string out;
  for (uint32_t id : t.encode(text)) {
    if (!out.empty()) out += '|';
    out += t.id_to_token(id).value();
  }
  return out;
}

TEST(TokenizerByteLevel, RoundTripsAnyText) {
  const Tokenizer t = load(qwen_like());
  for (const std::string text : {"naïve 日本 🎉", "the world", "", "  lead\n\n  trail \t", "I'M 123,456!",
                                 "<|im_start|>user\nhi<|im_end|>\n", "emoji🎉🎉in<think>word"}) {
    SCOPED_TRACE(text);
    const auto ids = t.encode(text);
    // The markers are special tokens, so they come back only with skipping turned off. The
    // comparison also needs texts that NFC leaves unchanged.
    EXPECT_EQ(t.decode(ids, false), text);
  }
}

TEST(TokenizerByteLevel, AppliesMergesWithinRegexPieces) {
  const Tokenizer t = load(qwen_like());
  // "Ġthe" and "Ġworld" come from chained merges; without its space "the" only gets "h e".
  EXPECT_EQ(pieces(t, "the world"), "t|he|Ġworld");
  EXPECT_EQ(pieces(t, " the world"), "Ġthe|Ġworld");
  // The regex yields "I", "'m" and " in". No merge joins Ġ with "in" or the apostrophe with m, so
  // only i and n come together.
  EXPECT_EQ(pieces(t, "I'm in"), "I|'|m|Ġ|in");
}

TEST(TokenizerByteLevel, DecodesAPartialCharacterAsRawBytes) {
  const Tokenizer t = load(qwen_like());
  const auto ids = t.encode("🎉");
  ASSERT_EQ(ids.size(), 4u);  // no merges: one id per byte
  std::string joined;
  for (uint32_t id : ids) {
    // Decoding a single id must hand out its raw byte, not a replacement character, or the four
    // parts could not be joined back into the emoji.
    const std::string part = t.decode(std::span(&id, 1), false);
    ASSERT_EQ(part.size(), 1u);
    joined += part;
  }
  EXPECT_EQ(joined, "🎉");
}

TEST(TokenizerByteLevel, NormalizesToComposedForm) {
  const Tokenizer t = load(qwen_like());
  const auto decomposed = t.encode("cafe\xCC\x81");  // e + combining acute
  EXPECT_EQ(decomposed, t.encode("café"));
  // The decomposed spelling is not restored: normalizing happens before encoding, and the ids no
  // longer tell the two forms apart.
  EXPECT_EQ(t.decode(decomposed, false), "café");
}

TEST(TokenizerAddedTokens, MatchBeforeTheModelLongestFirst) {
  json j = qwen_like();
  // This token is a prefix of the start and end markers. The full marker must still win with 1001,
  // while text that leaves the marker after "im" falls back to 1100 and the rest goes to the
  // model.
  j["added_tokens"].push_back({{"id", 1100}, {"content", "<|im"}, {"special", false}, {"normalized", false}});
  const Tokenizer t = load(j);
  EXPECT_THAT(t.encode("<|im_start|>"), ElementsAre(1001u));
  const auto prefix_only = t.encode("<|im_x");
  ASSERT_FALSE(prefix_only.empty());
  EXPECT_EQ(prefix_only.front(), 1100u);
  EXPECT_EQ(pieces(t, "ab<|endoftext|>cd"), "a|b|<|endoftext|>|c|d");
}

TEST(TokenizerAddedTokens, SpecialOnesAreSkippedOnRequest) {
  const Tokenizer t = load(qwen_like());
  const auto ids = t.encode("<|im_start|>hi<think><|im_end|>");
  // Skipping goes by the special flag, not by being an added token: the think marker is added with
  // special set to false and stays in the text.
  EXPECT_EQ(t.decode(ids, true), "hi<think>");
  EXPECT_EQ(t.decode(ids, false), "<|im_start|>hi<think><|im_end|>");
  EXPECT_TRUE(t.is_special(1002));
  EXPECT_FALSE(t.is_special(1003));  // <think>
  EXPECT_FALSE(t.is_special(5));
}

TEST(TokenizerAddedTokens, StripAndSingleWordFlags) {
  json j = qwen_like();
  j["added_tokens"].push_back({{"id", 1200}, {"content", "<mask>"}, {"lstrip", true}, {"rstrip", true}});
  j["added_tokens"].push_back({{"id", 1201}, {"content", "yes"}, {"single_word", true}});
  const Tokenizer t = load(j);
  // lstrip and rstrip let the mask token swallow the two spaces before it and the one after it, so
  // b comes without Ġ.
  EXPECT_EQ(pieces(t, "a  <mask> b"), "a|<mask>|b");
  // single_word accepts "yes" at the start of the text, but not inside "eyes", where a letter
  // comes before it; those letters go through the model one by one.
  EXPECT_EQ(pieces(t, "yes eyes"), "yes|Ġ|e|y|e|s");
}

TEST(TokenizerLookup, TokensIdsAndVocabularySize) {
  const Tokenizer t = load(qwen_like());
  EXPECT_EQ(t.token_to_id("Ġworld"), 264u);
  EXPECT_EQ(t.token_to_id("<|im_end|>"), 1002u);
  EXPECT_EQ(t.token_to_id("nope"), std::nullopt);
  EXPECT_EQ(t.id_to_token(1003), "<think>");
  EXPECT_EQ(t.id_to_token(999), std::nullopt);
  // Counts tokens, 269 in all, and is not the highest id plus one, which would be 1004.
  EXPECT_EQ(t.vocab_size(), 256u + 9u + 4u);
  // A known id beside an unknown one: the call must fail as a whole and name 999, not leave it out
  // and return the rest.
  const std::vector<uint32_t> unknown = {5, 999};
  try {
    t.decode(unknown, false);
    FAIL() << "decoding an unknown id must fail";
  } catch (const TokenizerError& e) {
    EXPECT_THAT(e.what(), HasSubstr("999"));
  }
}

// A character-level BPE without pre-tokenizer, to see merges alone.
Tokenizer letters_bpe(const json& merges) {
  // Holds every token that the rows below can form, so their results differ through the merges
  // alone. The description has just a model, which shows that the other sections may be absent.
  json vocab = json::object();
  int id = 0;
  for (const char* tok : {"a", "b", "c", "ab", "bc", "abc", "aa", "aaaa"}) vocab[tok] = id++;
  return load({{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}});
}

TEST(TokenizerBpe, MergesByRankThenLeftmost) {
  struct Case {
    json merges;
    const char* word;
    const char* expected;
  };
  // The position in the list is the rank, and the lowest rank present in the word merges first.
  // With "b c" ahead of "a b", abc becomes a|bc, and no listed pair is left. Equal pairs merge
  // from the left: aaaaa becomes aa|aa|a, then aaaa|a. Merges may be written as one string or as a
  // pair of strings.
  const std::vector<Case> cases = {
      {{"a b", "b c"}, "abc", "ab|c"},
      {{"b c", "a b"}, "abc", "a|bc"},
      {{"a b", "b c", "ab c"}, "abc", "abc"},
      {{"b c", "a b", "ab c"}, "abc", "a|bc"},  // "ab c" never gets its chance
      {json::array({json::array({"a", "b"}), json::array({"ab", "c"})}), "abc", "abc"},
      {{"a a"}, "aaa", "aa|a"},
      {{"a a", "aa aa"}, "aaaaa", "aaaa|a"},
      {json::array(), "cab", "c|a|b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.merges.dump() + " " + c.word);
    EXPECT_EQ(pieces(letters_bpe(c.merges), c.word), c.expected);
  }
}

TEST(TokenizerBpe, SubwordPrefixAndWordSuffix) {
  // A word starts out as single characters, with the prefix on each but the first and the suffix
  // on the last: abc is looked up as "a", "##b" and "##c</w>".
  const json vocab = {{"a", 0}, {"##b", 1}, {"##c</w>", 2}, {"ab", 3}};
  const Tokenizer t = load({{"model",
                             {{"type", "BPE"},
                              {"vocab", vocab},
                              {"merges", {"a ##b"}},
                              {"continuing_subword_prefix", "##"},
                              {"end_of_word_suffix", "</w>"}}}});
  // The merged token drops the prefix of its second half: "a" + "##b" -> "ab".
  EXPECT_EQ(pieces(t, "abc"), "ab|##c</w>");
}

TEST(TokenizerBpe, UnknownCharactersUseTheUnknownTokenOrFail) {
  const json base = {{"type", "BPE"}, {"vocab", {{"<unk>", 0}, {"a", 1}}}, {"merges", json::array()}};
  // Copies of base, so base itself stays without an unknown token for the failing case at the end.
  // With fuse_unk the neighbours x and y share one unknown token; without it they get one each.
  json fused = base;
  fused["unk_token"] = "<unk>";
  fused["fuse_unk"] = true;
  json separate = fused;
  separate["fuse_unk"] = false;
  EXPECT_EQ(pieces(load({{"model", fused}}), "axya"), "a|<unk>|a");
  EXPECT_EQ(pieces(load({{"model", separate}}), "axya"), "a|<unk>|<unk>|a");
  EXPECT_THROW(load({{"model", base}}).encode("axa"), TokenizerError);
}

// Metaspace pre-tokenizer, byte fallback for characters outside the vocabulary, and the
// "<s> ... </s>" template: the shape of sentencepiece-derived files.
TEST(TokenizerMetaspace, EncodesWordsBytesAndUnknowns) {
  const Tokenizer t = Tokenizer::from_file(data_file("metaspace.json"));
  EXPECT_EQ(pieces(t, "hello world"), "▁hello|▁world");
  // The second space belongs to the piece "▁日". Its character is not in the vocabulary, so it is
  // spelled as its three UTF-8 bytes, E6 97 A5.
  EXPECT_EQ(pieces(t, "hello  日"), "▁hello|▁|▁|<0xE6>|<0x97>|<0xA5>");
  EXPECT_EQ(pieces(t, "hello €€"), "▁hello|▁|<unk>");  // no byte tokens for "€": one fused unknown
  EXPECT_THAT(t.encode("hello", true), ElementsAre(1u, 18u, 2u));
  // Empty text gets no leading ▁, just the two template tokens.
  EXPECT_THAT(t.encode("", true), ElementsAre(1u, 2u));
}

TEST(TokenizerMetaspace, DecodesLikeBothDecoderStyles) {
  json metaspace = json::parse(std::ifstream(data_file("metaspace.json")));
  json replace_chain = metaspace;
  // Spells out as separate steps what the Metaspace decoder does in one. Fuse must come before
  // Strip: once the tokens are one text, only its first space goes, whereas stripping token by
  // token would turn " hello" and " world" into "helloworld".
  replace_chain["decoder"] = {{"type", "Sequence"},
                              {"decoders",
                               {{{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}},
                                {{"type", "ByteFallback"}},
                                {{"type", "Fuse"}},
                                {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}};
  struct Case {
    std::vector<uint32_t> ids;
    bool skip_special;
    std::string text;
  };
  // In the data file 18 is "▁hello", 23 "▁world", 6 the lone ▁, 3 to 5 the bytes of 日, and 1 and 2
  // the template's ends. Skipped tokens are gone before the decoder runs, so "▁hello" is then
  // first and loses its space; when the opening token is kept, the space stays, as in the fourth
  // row.
  const std::vector<Case> cases = {
      {{18, 23}, true, "hello world"},
      {{18}, true, "hello"},
      {{1, 18, 23, 2}, true, "hello world"},
      {{1, 18, 2}, false, "<s> hello</s>"},
      {{18, 6, 3, 4, 5}, true, "hello 日"},
      {{6, 3, 4, 5}, true, "日"},
      {{18, 3}, true, "hello\xEF\xBF\xBD"},  // a lone lead byte is not text
      {{}, true, ""},
  };
  for (const json& file : {metaspace, replace_chain}) {
    const Tokenizer t = load(file);
    for (const Case& c : cases) {
      SCOPED_TRACE(file["decoder"].dump() + " " + c.text);
      EXPECT_EQ(t.decode(c.ids, c.skip_special), c.text);
    }
  }
}

TEST(TokenizerUnigram, PicksTheMostProbableSegmentation) {
  const Tokenizer t = Tokenizer::from_file(data_file("unigram.json"));
  EXPECT_EQ(pieces(t, "the"), "▁the");
  // The capitals come out lowercase because this file's normalizer folds them; the round trip
  // below therefore starts from lowercase text.
  EXPECT_EQ(pieces(t, "THEN ab"), "▁then|▁a|b");
  EXPECT_EQ(pieces(t, "\xEF\xAC\x81 a"), "▁|<unk>|▁a");  // the "fi" ligature folds to f, i: unknown, fused
  EXPECT_EQ(t.decode(t.encode("the then"), true), "the then");
}

// Takes the document by value, so the caller's copy stays intact and every row starts from the
// same base.
json with(json j, const json::json_pointer& at, json value) {
  j[at] = std::move(value);
  return j;
}

TEST(TokenizerErrors, UnsupportedFeaturesAreNamed) {
  // The stage at which a row is expected to fail. Model and decoder problems show on loading; a
  // normalizer, pre-tokenizer or truncation setting matters only to encoding, and a post-processor
  // only when special tokens are asked for.
  enum When { Load, Encode, EncodeWithSpecials };
  struct Case {
    const char* pointer;
    json value;
    When when;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"/model/type", "WordPiece", Load, "unsupported model 'WordPiece'"},
      {"/model/dropout", 0.1, Load, "unsupported BPE option 'dropout'"},
      {"/decoder", {{"type", "WordPiece"}}, Load, "unsupported decoder 'WordPiece'"},
      {"/decoder", {{"type", "Sequence"}, {"decoders", {{{"type", "Fuse"}}, {{"type", "CTC"}}}}}, Load,
       "unsupported decoder 'CTC'"},
      {"/normalizer", {{"type", "Precompiled"}}, Encode, "unsupported normalizer 'Precompiled'"},
      {"/pre_tokenizer/pretokenizers/0", {{"type", "Digits"}}, Encode, "unsupported pre-tokenizer 'Digits'"},
      {"/post_processor", {{"type", "Custom"}}, EncodeWithSpecials, "unsupported post-processor 'Custom'"},
      {"/truncation", {{"max_length", 8}}, Encode, "unsupported setting 'truncation'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const json file = with(qwen_like(), json::json_pointer(c.pointer), c.value);
    try {
      const Tokenizer t = load(file);
      // Reached only if loading went through, which a Load row must not allow. The other rows go
      // on to show that 264 still decodes to " world".
      ASSERT_NE(c.when, Load) << "loading should have failed";
      // The decoding side stays usable.
      EXPECT_EQ(t.decode(std::vector<uint32_t>{264}, false), " world");
      if (c.when == EncodeWithSpecials) {
        // An unsupported post-processor must not get in the way of encoding without special
        // tokens, since it is not needed there.
        EXPECT_NO_THROW(t.encode("the world"));
      }
      // This is the call that has to throw; the catch below then compares the message, as it does
      // for a failure on loading.
      t.encode("the world", c.when == EncodeWithSpecials);
      ADD_FAILURE() << "encoding should have failed";
    } catch (const TokenizerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

TEST(TokenizerErrors, MalformedFilesAreRejectedOnLoad) {
  const json base = qwen_like();
  struct Case {
    std::string text;
    const char* message;
  };
  // Each changed row breaks one field of an otherwise working file. Unlike an unsupported
  // pre-tokenizer type, which waits until encoding, a bad behavior value or regex in a supported
  // one is reported on loading. The merge "Ġt" fails for lack of a space, and "Ġ zz" because its
  // second half is no token.
  const std::vector<Case> cases = {
      {"{\"model\": ", "not valid JSON"},
      {"[1, 2]", "must hold a JSON object"},
      {"{}", "model is missing"},
      {with(base, "/model/vocab"_json_pointer, json::array({"a"})).dump(), "model.vocab must be an object"},
      {with(base, "/model/merges/0"_json_pointer, "Ġ zz").dump(), "'zz', which is not in the vocabulary"},
      {with(base, "/model/merges/0"_json_pointer, "Ġt").dump(), "two tokens separated by one space"},
      {with(base, "/added_tokens/0/id"_json_pointer, -1).dump(), "added_tokens[0].id must be a token id"},
      {with(base, "/pre_tokenizer/pretokenizers/0/behavior"_json_pointer, "Sideways").dump(),
       "unknown value 'Sideways'"},
      {with(base, "/pre_tokenizer/pretokenizers/0/pattern"_json_pointer, {{"Regex", "(ab"}}).dump(), "invalid regex"},
      {with(base, "/model"_json_pointer, {{"vocab", {{"a", 0}}}}).dump(), "model.type is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Tokenizer::from_json(c.text);
      ADD_FAILURE() << "loading should have failed";
    } catch (const TokenizerError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // ThrowsMessage needs something to call, hence the lambda. A file that cannot be opened must
  // raise the same error type as a malformed one.
  EXPECT_THAT([] { Tokenizer::from_file("/nonexistent/tokenizer.json"); },
              ::testing::ThrowsMessage<TokenizerError>(HasSubstr("cannot open tokenizer file")));
}

TEST(TokenizerErrors, InvalidUtf8TextIsRefused) {
  const Tokenizer t = load(qwen_like());
  // The text ends after a lead byte. Encoding refuses it outright instead of putting in U+FFFD,
  // even though the "ab" before it is well formed.
  EXPECT_THROW(t.encode("ab\xC3"), TokenizerError);
  EXPECT_THROW(t.encode("\xED\xA0\x80"), TokenizerError);  // a UTF-16 surrogate
}

}  // namespace
}  // namespace harkwell::tok

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech_model/ctc.h"
#include "tests/speech_model/test_support.h"

namespace harkwell::speech {
namespace {
using testing::ScratchDir;

constexpr uint32_t kBlank = 9;
const std::string M = "\xE2\x96\x81";

// Logits over 10 classes (blank 9) whose best class per frame is the given id.
Matrix frames_of(const std::vector<uint32_t>& best) {
  Matrix m{best.size(), 10, FloatBuffer(best.size() * 10, 0.0f)};
  for (std::size_t k = 0; k < best.size(); ++k) m.at(k, best[k]) = 1.0f;
  return m;
}

// A sentencepiece-like decoder over a small table; id 0 is special, id 8 cannot be decoded.
std::string decode_pieces(std::span<const uint32_t> ids) {
  static const std::map<uint32_t, std::string> pieces{
      {0, "<s>"}, {1, M + "hel"}, {2, "lo"}, {3, M + "wor"}, {4, "ld"}, {5, M + "a"}, {6, "\xC3\xA9"}, {7, ","}};
  std::string text;
  for (uint32_t id : ids) {
    if (id == 0) continue;
    auto it = pieces.find(id);
    if (it == pieces.end()) throw std::runtime_error("id " + std::to_string(id) + " out of range");
    for (std::size_t i = 0; i < it->second.size();) {
      if (it->second.compare(i, M.size(), M) == 0) {
        text += ' ';
        i += M.size();
      } else {
        text += it->second[i++];
      }
    }
  }
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

TEST(CtcSpansTest, RepeatsMergeBlanksSplit) {
  const struct {
    const char* name;
    std::vector<uint32_t> frames;
    std::vector<CtcSpan> spans;
  } cases[] = {
      {"example", {5, 5, kBlank, 5, 7, 7, kBlank}, {{0, 5, 0}, {3, 5, 4}, {4, 7, 7}}},
      {"all blank", {kBlank, kBlank, kBlank}, {}},
      {"no frames", {}, {}},
      {"blank first", {kBlank, 2, 2}, {{1, 2, 3}}},
      {"token after token", {1, 2, 3}, {{0, 1, 1}, {1, 2, 2}, {2, 3, 3}}},
      {"single frame", {4}, {{0, 4, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ctc_spans(frames_of(c.frames), kBlank), c.spans) << c.name;

  Matrix tie{1, 10, FloatBuffer(10, 0.0f)};
  tie.at(0, 3) = 2.0f;
  tie.at(0, 6) = 2.0f;
  EXPECT_EQ(ctc_spans(tie, kBlank), (std::vector<CtcSpan>{{0, 6, 1}}));
  EXPECT_EQ(ctc_spans(Matrix{2, 0, {}}, kBlank), (std::vector<CtcSpan>{{0, 0, 2}}));  // empty rows give class 0

  const std::vector<float> row{1.0f, 4.0f, -2.0f, 4.0f, 3.0f};
  EXPECT_EQ(argmax_logits_row(row), (std::pair<std::size_t, float>{3, 4.0f}));
  EXPECT_EQ(argmax_logits_row({}), std::nullopt);
}

TEST(CtcDecodeTest, TokensComeFromGrowingPrefixes) {
  // hel lo (blank) wor ld: the frames become tokens 'hel', 'lo', ' wor', 'ld'.
  auto [text, tokens] =
      decode_ctc_greedy(frames_of({1, 2, kBlank, 3, 3, 4, kBlank}), kBlank, decode_pieces, 160, 16000);
  EXPECT_EQ(text, "hello world");
  const std::vector<TimedToken> expected{
      {"hel", 0.0f, 0.01f}, {"lo", 0.01f, 0.01f}, {" wor", 0.03f, 0.05f}, {"ld", 0.05f, 0.07f}};
  EXPECT_EQ(tokens, expected);
  EXPECT_EQ(join_entries(tokens_to_text(tokens, TimestampMode::Words)), "hello world");

  // A special token adds no text and makes no token; a multi-byte piece is cut whole.
  auto [text2, tokens2] = decode_ctc_greedy(frames_of({5, 0, 6, 7}), kBlank, decode_pieces, 160, 16000);
  EXPECT_EQ(text2, "a\xC3\xA9,");
  EXPECT_EQ(tokens2, (std::vector<TimedToken>{{"a", 0.0f, 0.01f}, {"\xC3\xA9", 0.02f, 0.03f}, {",", 0.03f, 0.04f}}));
}

TEST(CtcDecodeTest, DecodingFailures) {
  // The whole list cannot be decoded: the transcription fails.
  try {
    decode_ctc_greedy(frames_of({1, 8}), kBlank, decode_pieces, 160, 16000);
    FAIL() << "no error";
  } catch (const SpeechModelError& e) {
    EXPECT_STREQ(e.what(), "Tokenizer error: Failed to decode: id 8 out of range");
  }
  // Only one prefix fails: that span loses its token, the others keep theirs.
  int calls = 0;
  const IdDecoder flaky = [&](std::span<const uint32_t> ids) {
    ++calls;
    if (calls == 3) throw std::runtime_error("flaky");  // the prefix of two ids
    return decode_pieces(ids);
  };
  auto [text, tokens] = decode_ctc_greedy(frames_of({1, 2, 3}), kBlank, flaky, 160, 16000);
  EXPECT_EQ(text, "hello wor");
  EXPECT_EQ(tokens, (std::vector<TimedToken>{{"hel", 0.0f, 0.01f}, {"lo wor", 0.02f, 0.03f}}));
}

TEST(CtcModelTest, FixtureTokenizerDecodesPieces) {
  SpeechModel model = load_ctc_model(testing::ctc_fixture());
  const CtcModel& ctc = std::get<CtcModel>(model.impl().model);
  // Ids 11.. are the word pieces of the fixture: hel, lo, wor, ld, ",", ".", it, 's, naïve.
  Matrix logits{7, 1025, FloatBuffer(7 * 1025, 0.0f)};
  const uint32_t best[] = {11, 12, 1024, 13, 14, 19, 16};
  for (std::size_t k = 0; k < 7; ++k) logits.at(k, best[k]) = 1.0f;
  auto [text, tokens] = decode_ctc_greedy(ctc, logits, 160, 16000);
  EXPECT_EQ(text, "hello world na\xC3\xAFve.");
  EXPECT_EQ(join_entries(tokens_to_text(tokens, TimestampMode::Words)), "hello world na\xC3\xAFve .");

  // <unk> (0) and <pad> (1024) are special: skipped.
  Matrix specials{3, 1025, FloatBuffer(3 * 1025, 0.0f)};
  specials.at(0, 0) = 1.0f;
  specials.at(1, 1) = 1.0f;
  specials.at(2, 0) = 1.0f;
  EXPECT_EQ(decode_ctc_greedy(ctc, specials, 160, 16000).first, "alpha");
}

// Features (T x 80) with one channel of 8 bands loud over chosen output frames of 8 frames.
Matrix loud_channels(std::size_t out_frames, const std::vector<std::pair<std::size_t, std::size_t>>& loud) {
  Matrix f{out_frames * 8, 80, FloatBuffer(out_frames * 8 * 80, 0.0f)};
  for (const auto& [frame, channel] : loud) {
    for (std::size_t t = frame * 8; t < frame * 8 + 8; ++t) {
      for (std::size_t band = channel * 8; band < channel * 8 + 8; ++band) f.at(t, band) = 3.0f;
    }
  }
  return f;
}

TEST(CtcModelTest, FixtureLogitsFollowTheLoudestChannel) {
  SpeechModel model = load_ctc_model(testing::ctc_fixture());
  CtcModel& ctc = std::get<CtcModel>(model.impl().model);
  const Matrix logits = run_ctc_model(ctc.session, loud_channels(5, {{0, 3}, {1, 3}, {3, 0}}));
  ASSERT_EQ(logits.rows, 5u);
  ASSERT_EQ(logits.cols, 1025u);
  EXPECT_EQ(ctc_spans(logits, 1024), (std::vector<CtcSpan>{{0, 4, 0}, {3, 1, 5}}));
  EXPECT_EQ(decode_ctc_greedy(ctc, logits, 160, 16000).first, "delta alpha");
}

TEST(CtcModelTest, LogitsOfAnotherShapeFail) {
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"ctc_batch2.onnx", "Model error: Expected batch size 1, got 2"},
      {"ctc_2d.onnx", "Model error: Expected 3D logits, got shape: [2, 1025]"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.copy(testing::variant(c.file), "model.onnx");
    dir.copy(testing::ctc_fixture() / "tokenizer.json", "tokenizer.json");
    SpeechModel model = load_ctc_model(dir.path());
    try {
      run_ctc_model(std::get<CtcModel>(model.impl().model).session, loud_channels(2, {}));
      ADD_FAILURE() << "no error for " << c.file;
    } catch (const SpeechModelError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
}  // namespace harkwell::speech

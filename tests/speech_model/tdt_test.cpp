/*
 * Checks greedy TDT decoding, first with a scripted joint network and then with the fixture
 * networks. ScriptedJoint hands out prepared answers and records each call, so a test sees which
 * frame, target and states the decoder fed in as well as what it returned. For this the encoder
 * frames carry their own index and the states carry the number of the call that made them. The
 * tests on real networks use features with chosen bands made loud, so the expected token ids can
 * be worked out by hand.
 */
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech_model/tdt.h"
#include "tests/speech_model/test_support.h"

namespace harkwell::speech {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr uint32_t kVocab = 6;  // tokens 0-4, blank 5
// decode_tdt_greedy is told only the vocabulary size and takes the last id as the blank, so this
// has to stay kVocab - 1.
constexpr uint32_t kBlank = 5;

// One scripted joint answer.
struct Step {
  // The kVocab token scores come first and the duration scores follow in the same row.
  std::vector<float> outputs;
  // Applies to state 1 only; state 2 is handed out as float whatever this says.
  bool state_is_float = true;
  std::vector<int64_t> state_shape{2, 1, 640};
  // Matches the default shape, 2 x 1 x 640 = 1280. It is set separately so that a test can make
  // the two disagree.
  std::size_t state_values = 1280;
};

// Builds an answer in which one token and one duration clearly win. predict(2, 1) gives 6 + 4 = 10
// scores, with 5.0 at index 2 and at index 6 + 1 = 7. Unless durations is 0, duration must be
// below it, or the write goes past the end.
Step predict(uint32_t token, uint32_t duration, std::size_t durations = 4) {
  Step s;
  s.outputs.assign(kVocab + durations, 0.0f);
  s.outputs[token] = 5.0f;
  if (durations > 0) s.outputs[kVocab + duration] = 5.0f;
  return s;
}

// Plays back a script and records what the decoder fed it.
class ScriptedJoint final : public JointNetwork {
 public:
  explicit ScriptedJoint(std::vector<Step> script) : script_(script.begin(), script.end()) {}

  struct Call {
    float frame;  // the frame's first value: the tests put the frame index there
    int32_t target;
    float state_1, state_2;
  };
  std::vector<Call> calls;

  JointOutput run(std::span<const float> frame, int32_t target, const StateTensor& s1,
                  const StateTensor& s2) override {
    calls.push_back({frame[0], target, s1.values.at(0), s2.values.at(0)});
    // Once the script has run out the answer is a blank of duration 0, which moves the decoder on
    // by one frame, so a short script still lets the decoding finish.
    current_ = script_.empty() ? predict(kBlank, 0) : script_.front();
    if (!script_.empty()) script_.pop_front();
    // Each call's states hold its call number (state 2 negative), so the tests can tell which
    // output the decoder kept.
    state_1_.assign(current_.state_values, static_cast<float>(calls.size()));
    state_2_.assign(current_.state_values, -static_cast<float>(calls.size()));
    JointOutput out;
    out.outputs = current_.outputs;
    out.state_1 = {current_.state_is_float, current_.state_shape, state_1_};
    out.state_2 = {true, current_.state_shape, state_2_};
    return out;
  }

 private:
  std::deque<Step> script_;
  // This and the two states are members, not locals of run, so their storage lasts until the next
  // call replaces the contents.
  Step current_;
  std::vector<float> state_1_, state_2_;
};

// Encoder frames whose first channel holds their index.
std::vector<float> encoder_frames(std::size_t frames, std::size_t dims = 2) {
  std::vector<float> enc(dims * frames, 0.0f);
  // The values are stored channel by channel, so the first channel fills the first entries and
  // frame t of it lies at index t. The other channels stay zero.
  for (std::size_t t = 0; t < frames; ++t) enc[t] = static_cast<float>(t);
  return enc;
}

TEST(TdtGreedyTest, DecodingRules) {
  // A blank's duration counts only right after a token. In the third case token 2 comes on frame
  // 0, the blank after it jumps 3 frames by its own duration and not by the token's 1, and the
  // next blank, also of duration 3, moves just one: 0, 0, 3, 4, 5. Emitting a token records its
  // duration but stays on the frame, so two tokens and a blank can all be asked for on frame 0.
  const struct {
    const char* name;
    std::size_t frames;
    std::vector<Step> script;
    std::vector<uint32_t> ids, emitted_on, durations;
    std::vector<float> visited;  // frame of every joint call
  } cases[] = {
      {"no frames, no calls", 0, {}, {}, {}, {}, {}},
      {"blank everywhere moves one frame", 3, {predict(kBlank, 3), predict(kBlank, 2), predict(kBlank, 0)},
       {}, {}, {}, {0, 1, 2}},
      {"blank after a token jumps by its duration", 6, {predict(2, 1), predict(kBlank, 3), predict(kBlank, 3)},
       {2}, {0}, {1}, {0, 0, 3, 4, 5}},
      {"blank with duration 0 after a token moves one", 3, {predict(2, 3), predict(kBlank, 0)},
       {2}, {0}, {3}, {0, 0, 1, 2}},
      {"tokens do not move the frame", 2, {predict(1, 3), predict(4, 2), predict(kBlank, 2)},
       {1, 4}, {0, 0}, {3, 2}, {0, 0, 0}},
      {"too few duration logits means duration 0", 2, {predict(3, 0, 1), predict(kBlank, 0, 1)},
       {3}, {0}, {0}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    ScriptedJoint joint(c.script);
    const std::vector<float> enc = encoder_frames(c.frames);
    const TdtDecoding d = decode_tdt_greedy(enc, 2, c.frames, kVocab, joint);
    EXPECT_EQ(d.ids, c.ids) << c.name;
    EXPECT_EQ(d.frames, c.emitted_on) << c.name;
    EXPECT_EQ(d.durations, c.durations) << c.name;
    std::vector<float> visited;
    for (const auto& call : joint.calls) visited.push_back(call.frame);
    EXPECT_EQ(visited, c.visited) << c.name;
  }
}

TEST(TdtGreedyTest, TiesGoToTheLaterIndex) {
  Step tie;
  tie.outputs = {1.0f, 7.0f, 7.0f, 0.0f, 0.0f, 7.0f, /*durations*/ 0.0f, 2.0f, 2.0f};
  // Tokens 1, 2 and the blank tie: the blank (last) wins; durations 1 and 2 tie: 2 wins.
  ScriptedJoint joint({predict(3, 0), tie});
  const std::vector<float> enc = encoder_frames(4);
  decode_tdt_greedy(enc, 2, 4, kVocab, joint);
  // Token 3 and the tied blank both fall on frame 0, and the run-out script then covers frames 2
  // and 3. The token has to come first, since otherwise the blank's duration would be ignored. Had
  // token 2 won the tie, the third call would still be on frame 0.
  ASSERT_EQ(joint.calls.size(), 4u);
  EXPECT_EQ(joint.calls[2].frame, 2.0f);  // the tie was a blank of duration 2

  Step token_tie;
  // Tokens 1 and 2 tie above the blank, and all three durations tie, so the later index is 2 in
  // both.
  token_tie.outputs = {1.0f, 7.0f, 7.0f, 0.0f, 0.0f, 0.0f, 3.0f, 3.0f, 3.0f};
  ScriptedJoint second({token_tie});
  const TdtDecoding d = decode_tdt_greedy(enc, 2, 1, kVocab, second);
  EXPECT_EQ(d.ids.at(0), 2u);
  EXPECT_EQ(d.durations.at(0), 2u);
}

TEST(TdtGreedyTest, AtMostTenTokensPerFrame) {
  // No blank is scripted, so it is the limit that moves the decoder on after ten tokens, and the
  // eleventh lands on frame 1. Without it, a network that keeps answering tokens would hold the
  // decoder on one frame for good.
  std::vector<Step> script(11, predict(1, 0));
  ScriptedJoint joint(script);
  const std::vector<float> enc = encoder_frames(2);
  const TdtDecoding d = decode_tdt_greedy(enc, 2, 2, kVocab, joint);
  ASSERT_EQ(d.ids.size(), 11u);
  EXPECT_EQ(std::count(d.frames.begin(), d.frames.end(), 0u), 10);
  EXPECT_EQ(d.frames.back(), 1u);
}

TEST(TdtGreedyTest, StateAndTargetChangeOnlyAfterRealTokens) {
  Step odd_state = predict(4, 0);
  odd_state.state_is_float = false;  // a state output of another type is ignored
  ScriptedJoint joint({predict(2, 0), predict(kBlank, 1), odd_state, predict(kBlank, 0)});
  const std::vector<float> enc = encoder_frames(3);
  decode_tdt_greedy(enc, 2, 3, kVocab, joint);
  // Two calls fall on frame 0, two on frame 1 and one, past the script, on frame 2. All five are
  // indexed below, hence the assertion.
  ASSERT_EQ(joint.calls.size(), 5u);
  const std::vector<std::tuple<int32_t, float, float>> seen{
      {joint.calls[0].target, joint.calls[0].state_1, joint.calls[0].state_2},
      {joint.calls[1].target, joint.calls[1].state_1, joint.calls[1].state_2},
      {joint.calls[2].target, joint.calls[2].state_1, joint.calls[2].state_2},
      {joint.calls[3].target, joint.calls[3].state_1, joint.calls[3].state_2},
      {joint.calls[4].target, joint.calls[4].state_1, joint.calls[4].state_2},
  };
  // The value of a state tells which call made it: 1.0 beside -3.0 means that state 1 is still the
  // one from call 1 while state 2 came from call 3.
  const std::vector<std::tuple<int32_t, float, float>> expected{
      {5, 0.0f, 0.0f},    // blank target and zero states to start
      {2, 1.0f, -1.0f},   // the token of call 1 and its states
      {2, 1.0f, -1.0f},   // a blank keeps both
      {4, 1.0f, -3.0f},   // state 1 of another type kept, state 2 taken
      {4, 1.0f, -3.0f},
  };
  EXPECT_EQ(seen, expected);
}

TEST(TdtGreedyTest, StatesThatDoNotFitTheirShapeFail) {
  // The first case has the right rank but 1000 values where 2 x 1 x 640 = 1280 are needed. The
  // second has the right number, 2 x 640 = 1280, in a shape with one dimension too few.
  const struct {
    std::vector<int64_t> shape;
    std::size_t values;
    const char* error;
  } cases[] = {
      {{2, 1, 640}, 1000, "Model error: Failed to update state_h: 1000 values do not fit the shape [2, 1, 640]"},
      {{2, 640}, 1280, "Model error: Failed to update state_h: expected a 3-dimensional state, got shape [2, 640]"},
  };
  for (const auto& c : cases) {
    // The answer has to be a token: after a blank the decoder keeps its old states and would not
    // take these over.
    Step bad = predict(1, 0);
    bad.state_shape = c.shape;
    bad.state_values = c.values;
    ScriptedJoint joint({bad});
    const std::vector<float> enc = encoder_frames(1);
    try {
      decode_tdt_greedy(enc, 2, 1, kVocab, joint);
      ADD_FAILURE() << "no error";
    } catch (const SpeechModelError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A state of another shape that fits is taken as it is and fed back.
  Step grown = predict(1, 0);
  grown.state_shape = {1, 1, 4};
  grown.state_values = 4;
  ScriptedJoint joint({grown, predict(kBlank, 0)});
  const std::vector<float> enc = encoder_frames(1);
  EXPECT_EQ(decode_tdt_greedy(enc, 2, 1, kVocab, joint).ids, std::vector<uint32_t>{1});
}

// Band-major features (128 x 8 per encoder frame) with chosen channels loud on chosen frames.
Matrix loud_channels(std::size_t encoder_frames, const std::vector<std::pair<std::size_t, std::size_t>>& loud) {
  // The 128 bands form 16 channels of 8, and an encoder frame spans 8 feature frames. The pair {2,
  // 7} thus fills bands 56 to 63 on feature frames 16 to 23. A frame must be below encoder_frames
  // and a channel below 16.
  Matrix f{128, encoder_frames * 8, FloatBuffer(128 * encoder_frames * 8, 0.0f)};
  for (const auto& [frame, channel] : loud) {
    for (std::size_t band = channel * 8; band < channel * 8 + 8; ++band) {
      for (std::size_t t = frame * 8; t < frame * 8 + 8; ++t) f.at(band, t) = 3.0f;
    }
  }
  return f;
}

// Returns a reference into m, so m has to outlive its use. Throws std::bad_variant_access for a
// CTC model.
TdtModel& tdt_of(SpeechModel& m) { return std::get<TdtModel>(m.impl().model); }

TEST(TdtModelTest, FixtureEmitsTheLoudestChannelAndSkipsByDuration) {
  SpeechModel model = load_tdt_model(testing::tdt_fixture());
  // Channel 2 on frame 0, channel 5 on frame 1 (skipped: the blank after frame 0's token has
  // duration 2), channel 7 on frames 2 and 3 (once: a token is not repeated straight away).
  const Matrix features = loud_channels(6, {{0, 2}, {1, 5}, {2, 7}, {3, 7}});
  const TdtDecoding d = run_tdt_model(tdt_of(model), features);
  // The fixture's token id is the channel plus one: channel 2 gives 3 and channel 7 gives 8.
  EXPECT_EQ(d.ids, (std::vector<uint32_t>{3, 8}));
  EXPECT_EQ(d.frames, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(d.durations, (std::vector<uint32_t>{2, 2}));

  const TdtDecoding quiet = run_tdt_model(tdt_of(model), loud_channels(4, {}));
  EXPECT_TRUE(quiet.ids.empty());
}

TEST(TdtModelTest, StateOutputOfAnotherTypeKeepsDecoding) {
  ScratchDir dir;
  dir.copy(testing::tdt_fixture() / "vocab.txt", "vocab.txt");
  dir.copy(testing::tdt_fixture() / "encoder-model.onnx", "encoder.onnx");
  dir.copy(testing::variant("decoder_state_f64.onnx"), "decoder_joint.onnx");
  SpeechModel model = load_tdt_model(dir.path());
  const TdtDecoding d = run_tdt_model(tdt_of(model), loud_channels(6, {{0, 2}, {2, 7}}));
  // The same ids as with the ordinary decoder: state output of another type is passed over and
  // does not stop the decoding.
  EXPECT_EQ(d.ids, (std::vector<uint32_t>{3, 8}));
}

TEST(TdtModelTest, EncoderOutputsOfAnotherRankFail) {
  const struct {
    const char* file;
    const char* error;
  } cases[] = {
      {"encoder_2d.onnx", "Model error: Expected 3D encoder output, got shape: [16, 2]"},
      {"encoder_4d.onnx", "Model error: Expected 3D encoder output, got shape: [1, 1, 16, 2]"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.copy(testing::tdt_fixture() / "vocab.txt", "vocab.txt");
    dir.copy(testing::variant(c.file), "encoder-model.onnx");
    dir.copy(testing::tdt_fixture() / "decoder_joint-model.onnx", "decoder_joint-model.onnx");
    // Outside the try block because loading has to succeed: the rank of the encoder's output is
    // checked only when the model runs.
    SpeechModel model = load_tdt_model(dir.path());
    try {
      run_tdt_model(tdt_of(model), loud_channels(2, {}));
      ADD_FAILURE() << "no error for " << c.file;
    } catch (const SpeechModelError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(TdtModelTest, TranscribesChosenAudio) {
  SpeechModel model = load_tdt_model(testing::tdt_fixture());
  // One second of zeros at 16000 Hz gives empty text and no tokens, and is not treated as an
  // error.
  auto [silent_text, silent] =
      transcribe_tdt(tdt_of(model), std::vector<float>(16000, 0.0f), 16000, 1, TimestampMode::Sentences);
  EXPECT_EQ(silent_text, "");
  EXPECT_TRUE(silent.empty());
}

}  // namespace
}  // namespace harkwell::speech

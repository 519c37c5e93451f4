/*
 * Loads speech models from the fixture folders and from scratch folders built on the spot, and
 * checks which files are picked, what the loaded model holds and the exact text of a failure. The
 * order of the loader's steps is shown by breaking or leaving out several things at once and
 * seeing which one is reported. error_of turns a thrown error into its display text, so a failing
 * case comes down to one comparison. The last part opens the fixture networks and compares their
 * inputs and outputs, written as text, with lists kept here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech_model/model.h"
#include "tests/speech_model/test_support.h"

namespace harkwell::speech {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs f, expecting a SpeechModelError of the kind; returns its display text.
template <class F>
std::string error_of(F&& f, SpeechModelError::Kind kind) {
  // An exception of another type is not caught here; it leaves the helper and GoogleTest fails the
  // test with it.
  try {
    f();
  } catch (const SpeechModelError& e) {
    // A wrong kind does not stop the helper: the text is still returned, so the caller's
    // comparison reports as well. Wrapping one side in std::string makes this a comparison of
    // contents.
    EXPECT_EQ(to_string(e.kind()), std::string(to_string(kind))) << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  // ADD_FAILURE does not leave the function, so something has to be returned; the empty text then
  // fails the caller's comparison too.
  return {};
}

// Leaves out vocab.txt on purpose. With both networks real and in place, the outcome of a load
// depends only on the vocabulary the caller writes, or on its absence.
void real_tdt_networks(const ScratchDir& dir) {
  dir.copy(testing::tdt_fixture() / "encoder-model.onnx", "encoder-model.onnx");
  dir.copy(testing::tdt_fixture() / "decoder_joint-model.onnx", "decoder_joint-model.onnx");
}

TEST(SpeechModelErrorTest, DisplayAndDebugTexts) {
  using K = SpeechModelError::Kind;
  const struct {
    K kind;
    const char* display;
    const char* debug;
  } cases[] = {
      {K::Io, "IO error: x", "Io(\"x\")"},
      {K::Ort, "ONNX Runtime error: x", "Ort(\"x\")"},
      {K::Audio, "Audio processing error: x", "Audio(\"x\")"},
      {K::Model, "Model error: x", "Model(\"x\")"},
      {K::Tokenizer, "Tokenizer error: x", "Tokenizer(\"x\")"},
      {K::Config, "Config error: x", "Config(\"x\")"},
  };
  for (const auto& c : cases) {
    SpeechModelError e(c.kind, "x");
    // Both sides are C strings, so EXPECT_STREQ is needed; EXPECT_EQ would compare the two
    // addresses.
    EXPECT_STREQ(e.what(), c.display);
    EXPECT_EQ(e.debug_string(), c.debug);
    EXPECT_EQ(e.payload(), "x");
  }
}

TEST(TdtLoadingTest, LoadsTheFixtureFolderWithTheTdtSettings) {
  SpeechModel model = load_tdt_model(testing::tdt_fixture());
  // Asserted, not just expected: std::get on the next line throws if the variant holds the other
  // flavour.
  ASSERT_EQ(model.flavour(), SpeechModel::Flavour::Tdt);
  const auto& tdt = std::get<TdtModel>(model.impl().model);
  EXPECT_EQ(tdt.vocab_size, 8193u);
  // Stops the test on a short table, since index 8192 below would then read past its end.
  ASSERT_EQ(tdt.vocabulary.tokens.size(), 8193u);
  // The literal is split because a hex escape takes in every hex digit that follows it: joined up,
  // the "a" of "alpha" would become part of \x81.
  EXPECT_EQ(tdt.vocabulary.tokens[1], "\xE2\x96\x81" "alpha");
  EXPECT_EQ(tdt.vocabulary.tokens[8192], "<blk>");
  EXPECT_EQ(tdt.preprocessor.feature_size, 128u);
  EXPECT_EQ(tdt.preprocessor.win_length, 400u);
  EXPECT_EQ(tdt.preprocessor.feature_extractor_type, "ParakeetFeatureExtractor");
  EXPECT_EQ(tdt.model_dir, testing::tdt_fixture());
}

TEST(TdtLoadingTest, FolderChecksRunInOrderWithTheirTexts) {
  ScratchDir dir;
  const std::string d = dir.path().string();
  const fs::path file = dir.write("plain.txt", "x");

  // An existing plain file and a path that does not exist get the same text, so the check asks for
  // a directory and not merely for something at that path.
  EXPECT_EQ(error_of([&] { load_tdt_model(file); }, SpeechModelError::Kind::Config),
            "Config error: TDT model path must be a directory: " + file.string());
  EXPECT_EQ(error_of([&] { load_tdt_model(dir.path() / "missing"); }, SpeechModelError::Kind::Config),
            "Config error: TDT model path must be a directory: " + d + "/missing");
  // Networks without vocab.txt: the vocabulary is checked first.
  real_tdt_networks(dir);
  EXPECT_EQ(error_of([&] { load_tdt_model(dir.path()); }, SpeechModelError::Kind::Config),
            "Config error: vocab.txt not found in " + d);

  ScratchDir only_vocab;
  // The file gets the loader past the vocab.txt check, so that the missing encoder is the first
  // thing left to report.
  only_vocab.write("vocab.txt", "a 0\n");
  EXPECT_EQ(error_of([&] { load_tdt_model(only_vocab.path()); }, SpeechModelError::Kind::Config),
            "Config error: No encoder model found in " + only_vocab.path().string());

  // decoder.onnx is no decoder file; a garbage encoder.onnx shows no session was attempted.
  ScratchDir no_decoder;
  no_decoder.write("vocab.txt", "a 0\n");
  no_decoder.write("encoder.onnx", "not a model");
  no_decoder.write("decoder.onnx", "not a model");
  EXPECT_EQ(error_of([&] { load_tdt_model(no_decoder.path()); }, SpeechModelError::Kind::Config),
            "Config error: No decoder_joint model found in " + no_decoder.path().string());
}

TEST(TdtLoadingTest, SessionFailuresAreRuntimeErrorsAndTheVocabularyIsReadLast) {
  ScratchDir broken_network;
  // Two things are broken here: "x abc" has no numeric id and the encoder is not a model. Getting
  // the Ort kind instead of Config shows that the sessions are built before the vocabulary is
  // read.
  broken_network.write("vocab.txt", "x abc\n");
  broken_network.write("encoder-model.onnx", "not a model");
  // A real decoder, under another accepted name, leaves the encoder as the only network that can
  // fail.
  broken_network.copy(testing::tdt_fixture() / "decoder_joint-model.onnx", "decoder_joint.onnx");
  // Only the prefix is compared, because the text after it comes from ONNX Runtime.
  EXPECT_THAT(error_of([&] { load_tdt_model(broken_network.path()); }, SpeechModelError::Kind::Ort),
              StartsWith("ONNX Runtime error: "));

  ScratchDir bad_vocab;
  // One bad id fails the whole load, even after a good line. The real networks are needed for the
  // loader to get as far as reading this file.
  bad_vocab.write("vocab.txt", "a 0\nx abc\n");
  real_tdt_networks(bad_vocab);
  EXPECT_EQ(error_of([&] { load_tdt_model(bad_vocab.path()); }, SpeechModelError::Kind::Config),
            "Config error: Invalid token ID in vocab: invalid digit found in string");

  // A vocabulary that names no token (an emptied file, lines that give none) is no vocabulary.
  for (const char* content : {"", "\n\n", "no-id-here\n 3\n"}) {
    // In the third content one line has no space and the other has nothing before its space, so
    // neither names a token although the second has a valid id.
    ScratchDir no_tokens;
    no_tokens.write("vocab.txt", content);
    real_tdt_networks(no_tokens);
    EXPECT_EQ(error_of([&] { load_tdt_model(no_tokens.path()); }, SpeechModelError::Kind::Config),
              "Config error: vocab.txt holds no tokens in " + no_tokens.path().string())
        << content;
  }
}

// Rows put a preferred name beside later ones. Together they give encoder-model.onnx before
// encoder.onnx, and decoder_joint-model.onnx, then decoder_joint.onnx, then decoder-model.onnx. In
// the last row Encoder.onnx differs from a candidate only by case, which counts on a file system
// that tells case apart.
TEST(TdtLoadingTest, FileCandidatesAreTriedInOrder) {
  const struct {
    std::vector<std::string> files;
    std::string encoder;  // empty: none found
    std::string decoder;
  } cases[] = {
      {{"encoder-model.onnx", "encoder.onnx", "decoder_joint-model.onnx", "decoder_joint.onnx"},
       "encoder-model.onnx", "decoder_joint-model.onnx"},
      {{"encoder.onnx", "decoder_joint.onnx", "decoder-model.onnx"}, "encoder.onnx", "decoder_joint.onnx"},
      {{"encoder.onnx", "decoder-model.onnx"}, "encoder.onnx", "decoder-model.onnx"},
      {{"Encoder.onnx", "decoder.onnx", "joint.onnx"}, "", ""},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // Empty files are enough: a candidate is found by its name, whether or not it could be loaded
    // as a model.
    for (const auto& f : c.files) dir.write(f, "");
    // An empty encoder name stands for both lookups failing, so a row cannot describe a folder
    // where just one of them fails.
    if (c.encoder.empty()) {
      EXPECT_THROW(find_encoder_file(dir.path()), SpeechModelError);
      EXPECT_THROW(find_decoder_joint_file(dir.path()), SpeechModelError);
    } else {
      EXPECT_EQ(find_encoder_file(dir.path()), dir.path() / c.encoder);
      EXPECT_EQ(find_decoder_joint_file(dir.path()), dir.path() / c.decoder);
    }
  }
  // A folder of a candidate's name counts as existing.
  ScratchDir dir;
  fs::create_directories(dir.path() / "encoder-model.onnx");
  // This plain file could be used, yet the folder wins because its name comes earlier in the
  // order.
  dir.write("encoder.onnx", "");
  EXPECT_EQ(find_encoder_file(dir.path()), dir.path() / "encoder-model.onnx");
}

TEST(VocabTest, ParsesLinesAsTheFileFormatSays) {
  // A line is a token, one space and an id, and the id is the index in the table. So "a 0" and "b
  // 3" give four entries, with 1 and 2 left empty. A line with no space or with more than one is
  // skipped and does not enlarge the table: "x y 1" then "a 0" leaves one entry, not two.
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> tokens;
  } cases[] = {
      {"gaps are empty", "a 0\nb 3\n", {"a", "", "", "b"}},
      {"later line replaces", "a 0\nc 0\n", {"c"}},
      {"two spaces skipped", "x y 1\na 0\n", {"a"}},
      {"double space skipped", "a  1\n", {}},
      {"no space or empty line skipped", "abc\n\nb 1\n", {"", "b"}},
      {"plus sign accepted", "a +2", {"", "", "a"}},
      {"carriage return removed", "a 1\r\nb 0\r\n", {"b", "a"}},
      {"unicode pieces", "\xE2\x96\x81the 0\n\xC3\xA9t\xC3\xA9 1\n", {"\xE2\x96\x81the", "\xC3\xA9t\xC3\xA9"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // A file whose lines are all skipped gives an empty table and no error here; it is
    // load_tdt_model that refuses a vocabulary without tokens.
    EXPECT_EQ(parse_vocab(dir.write("vocab.txt", c.content)).tokens, c.tokens) << c.name;
  }
}

// Once a line has its single space, a bad id is an error and the line is not skipped: "a " fails
// on an empty number, whereas "abc" would be passed over. Ids are unsigned, so the minus of "-1"
// is an invalid digit. The table has an entry for each id up to the largest, so the limit of
// 16777215 keeps one line from demanding a huge table; 16777216 is the first id refused.
TEST(VocabTest, FailuresNameTheCause) {
  const struct {
    std::string content;
    std::string error;
  } cases[] = {
      {"a 0\nx abc\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"a -1\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"a \n", "Config error: Invalid token ID in vocab: cannot parse integer from empty string"},
      {"a 99999999999999999999999\n", "Config error: Invalid token ID in vocab: number too large to fit in target type"},
      {"a 16777216\n", "Config error: Invalid token ID in vocab: 16777216 is above the largest supported id 16777215"},
      {"a 0\n\xFF\xFE 1\n", "Config error: Failed to read vocab file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    // Written outside the checked call, so that trouble creating the file cannot pass for a parse
    // error.
    const fs::path file = dir.write("vocab.txt", c.content);
    EXPECT_EQ(error_of([&] { parse_vocab(file); }, SpeechModelError::Kind::Config), c.error);
  }
  ScratchDir dir;
  EXPECT_EQ(error_of([&] { parse_vocab(dir.path() / "vocab.txt"); }, SpeechModelError::Kind::Config),
            "Config error: Failed to open vocab file: No such file or directory (os error 2)");
  // On Linux a folder can be opened for reading and only the read fails, with EISDIR (21), hence
  // "read" in this text. The missing file above already fails at the open, with ENOENT (2).
  fs::create_directories(dir.path() / "folder");
  EXPECT_EQ(error_of([&] { parse_vocab(dir.path() / "folder"); }, SpeechModelError::Kind::Config),
            "Config error: Failed to read vocab file: Is a directory (os error 21)");
}

TEST(CtcLoadingTest, LoadsTheFixtureFolderAndAModelFilePath) {
  SpeechModel model = load_ctc_model(testing::ctc_fixture());
  ASSERT_EQ(model.flavour(), SpeechModel::Flavour::Ctc);
  const auto& ctc = std::get<CtcModel>(model.impl().model);
  EXPECT_EQ(ctc.blank_id, 1024u);
  EXPECT_EQ(ctc.preprocessor.feature_size, 80u);
  EXPECT_EQ(ctc.config.architectures, std::vector<std::string>{"ParakeetForCTC"});
  // The 1025 ids run from 0 to 1024, so the blank checked above is the last one, and it has the
  // same id as the config's padding token.
  EXPECT_EQ(ctc.config.vocab_size, 1025u);
  EXPECT_EQ(ctc.config.pad_token_id, 1024u);
  EXPECT_EQ(ctc.model_dir, testing::ctc_fixture());

  // A file path is the model itself; tokenizer.json is looked for beside it.
  ScratchDir dir;
  // The name does not end in .onnx: a path that points at a file is taken whatever its extension,
  // unlike entries found by searching a folder.
  const fs::path file = dir.copy(testing::ctc_fixture() / "model.onnx", "custom-name.bin");
  dir.copy(testing::ctc_fixture() / "tokenizer.json", "tokenizer.json");
  SpeechModel from_file = load_ctc_model(file);
  EXPECT_EQ(std::get<CtcModel>(from_file.impl().model).model_dir, dir.path());
}

TEST(CtcLoadingTest, ModelFileCandidatesThenAnyOnnxEntry) {
  const struct {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string expected;  // empty: none found
  } cases[] = {
      {{"model_int8.onnx", "model.onnx"}, {}, "model.onnx"},
      {{"model_q4.onnx", "model_fp16.onnx", "model_int8.onnx"}, {}, "model_fp16.onnx"},
      {{"model_q4.onnx", "other.onnx"}, {}, "model_q4.onnx"},
      {{"b.onnx", "a.ONNX"}, {}, "b.onnx"},
      {{}, {"nested.onnx"}, "nested.onnx"},  // the entry's kind is not checked
      {{"a.ONNX", ".onnx", "x.onnx.bak", "tokenizer.json"}, {}, ""},
  };
  // Rows that fall back on the extension hold a single match, so the result does not depend on the
  // order in which the directory is listed, which is unspecified.
  for (const auto& c : cases) {
    ScratchDir dir;
    for (const auto& f : c.files) dir.write(f, "");
    for (const auto& d : c.dirs) fs::create_directories(dir.path() / d);
    if (c.expected.empty()) {
      EXPECT_EQ(error_of([&] { find_ctc_model_file(dir.path()); }, SpeechModelError::Kind::Config),
                "Config error: No model file (*.onnx) found in directory: " + dir.path().string());
    } else {
      EXPECT_EQ(find_ctc_model_file(dir.path()), dir.path() / c.expected);
    }
  }
  ScratchDir dir;
  const fs::path missing = dir.path() / "missing";
  // A folder that does not exist is reported like one without a model, not as a std::filesystem
  // error.
  EXPECT_EQ(error_of([&] { find_ctc_model_file(missing); }, SpeechModelError::Kind::Config),
            "Config error: No model file (*.onnx) found in directory: " + missing.string());
}

TEST(CtcLoadingTest, FolderChecksRunInOrderWithTheirTexts) {
  ScratchDir empty;  // neither model nor tokenizer: the model file is looked for first
  EXPECT_EQ(error_of([&] { load_ctc_model(empty.path()); }, SpeechModelError::Kind::Config),
            "Config error: No model file (*.onnx) found in directory: " + empty.path().string());

  ScratchDir no_tokenizer;
  no_tokenizer.copy(testing::ctc_fixture() / "model.onnx", "model.onnx");
  EXPECT_EQ(error_of([&] { load_ctc_model(no_tokenizer.path()); }, SpeechModelError::Kind::Config),
            "Config error: Required file 'tokenizer.json' not found in " + no_tokenizer.path().string());
  // For a file path the text names the file's folder, since that is where the tokenizer is looked
  // for.
  EXPECT_EQ(error_of([&] { load_ctc_model(no_tokenizer.path() / "model.onnx"); }, SpeechModelError::Kind::Config),
            "Config error: Required file 'tokenizer.json' not found in " + no_tokenizer.path().string());

  const fs::path missing = empty.path() / "nothing.onnx";
  // A path to nothing is neither searched as a folder nor handed to ONNX Runtime; it gets a text
  // of its own.
  EXPECT_EQ(error_of([&] { load_ctc_model(missing); }, SpeechModelError::Kind::Config),
            "Config error: Path does not exist: " + missing.string());

  // The session is built before the tokenizer is read.
  ScratchDir both_broken;
  both_broken.write("model.onnx", "not a model");
  both_broken.write("tokenizer.json", "{ not json");
  EXPECT_THAT(error_of([&] { load_ctc_model(both_broken.path()); }, SpeechModelError::Kind::Ort),
              StartsWith("ONNX Runtime error: "));

  ScratchDir bad_tokenizer;
  // The real network lets the session be built, so the load reaches the broken tokenizer.
  bad_tokenizer.copy(testing::ctc_fixture() / "model.onnx", "model.onnx");
  bad_tokenizer.write("tokenizer.json", "{ not json");
  EXPECT_THAT(error_of([&] { load_ctc_model(bad_tokenizer.path()); }, SpeechModelError::Kind::Tokenizer),
              StartsWith("Tokenizer error: Failed to load tokenizer: "));
}

TEST(SessionTest, EverySettingBuildsACpuSession) {
  const fs::path file = testing::ctc_fixture() / "model.onnx";
  // Each setting, DirectMl included, has to end in a working session. The input count shows that
  // the graph was really loaded: the CTC network takes the features and an attention mask.
  for (const ExecutionConfig& config : {ExecutionConfig{}, ExecutionConfig{1, 1, ExecutionProvider::Cpu},
                                        ExecutionConfig{2, 2, ExecutionProvider::DirectMl}}) {
    Ort::Session session = build_onnx_session(config, file);
    EXPECT_EQ(session.GetInputCount(), 2u);
  }
  ScratchDir dir;
  EXPECT_THAT(error_of([&] { build_onnx_session({}, dir.write("x.onnx", "garbage")); }, SpeechModelError::Kind::Ort),
              HasSubstr("ONNX Runtime error: "));
}

}  // namespace
}  // namespace harkwell::speech

namespace harkwell::speech {
namespace {

struct TensorSpec {
  std::string name;
  ONNXTensorElementDataType type;
  std::vector<int64_t> shape;  // -1 for a free dimension
};

// Reads the inputs or the outputs of a session in the order the network declares them, so that
// they can be compared with a hand-written list.
std::vector<TensorSpec> specs(Ort::Session& s, bool inputs) {
  Ort::AllocatorWithDefaultOptions alloc;
  std::vector<TensorSpec> out;
  const std::size_t n = inputs ? s.GetInputCount() : s.GetOutputCount();
  for (std::size_t i = 0; i < n; ++i) {
    // The name is owned by a smart pointer that frees it through alloc, so alloc has to outlive
    // it. push_back below copies the characters into a std::string before that happens.
    auto name = inputs ? s.GetInputNameAllocated(i, alloc) : s.GetOutputNameAllocated(i, alloc);
    auto info = inputs ? s.GetInputTypeInfo(i) : s.GetOutputTypeInfo(i);
    // This is a view into info and owns nothing. info is kept in a variable for that reason;
    // calling this on a temporary would leave the view dangling.
    auto tensor = info.GetTensorTypeAndShapeInfo();
    out.push_back({name.get(), tensor.GetElementType(), tensor.GetShape()});
  }
  return out;
}

// Gives one line of text for a whole list, so a single comparison covers names, types, shapes,
// order and count, and a mismatch prints both lists. {"length", I64, {1}} becomes "length:7[1,] ",
// where 7 is the value of the INT64 enumerator.
std::string describe(const std::vector<TensorSpec>& v) {
  std::string s;
  for (const auto& t : v) {
    s += t.name + ":" + std::to_string(t.type) + "[";
    for (int64_t d : t.shape) s += std::to_string(d) + ",";
    s += "] ";
  }
  return s;
}

// The generated networks exchange exactly the tensors the runner feeds and reads.
TEST(FixtureNetworksTest, ExchangeTheExpectedTensors) {
  constexpr auto F32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  constexpr auto I64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  constexpr auto I32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
  // The joint network's 8198 outputs are 8193 vocabulary scores followed by 5 duration scores. The
  // TDT encoder takes bands before time, {1, 128, -1}, while the CTC network takes time before
  // bands, {1, -1, 80}; mixing the two up would feed transposed features.
  const struct {
    std::filesystem::path file;
    std::vector<TensorSpec> inputs, outputs;
  } cases[] = {
      {testing::tdt_fixture() / "encoder-model.onnx",
       {{"audio_signal", F32, {1, 128, -1}}, {"length", I64, {1}}},
       {{"outputs", F32, {1, 16, -1}}, {"encoded_lengths", I64, {1}}}},
      {testing::tdt_fixture() / "decoder_joint-model.onnx",
       {{"encoder_outputs", F32, {1, 16, 1}}, {"targets", I32, {1, 1}}, {"target_length", I32, {1}},
        {"input_states_1", F32, {2, 1, 640}}, {"input_states_2", F32, {2, 1, 640}}},
       {{"outputs", F32, {1, 1, 1, 8198}}, {"output_states_1", F32, {2, 1, 640}},
        {"output_states_2", F32, {2, 1, 640}}}},
      {testing::ctc_fixture() / "model.onnx",
       {{"input_features", F32, {1, -1, 80}}, {"attention_mask", I64, {1, -1}}},
       {{"logits", F32, {1, -1, 1025}}}},
  };
  for (const auto& c : cases) {
    Ort::Session session = build_onnx_session({}, c.file);
    EXPECT_EQ(describe(specs(session, true)), describe(c.inputs)) << c.file;
    EXPECT_EQ(describe(specs(session, false)), describe(c.outputs)) << c.file;
  }
}

}  // namespace
}  // namespace harkwell::speech

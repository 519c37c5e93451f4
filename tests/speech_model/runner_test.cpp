/*
 * Takes whole models from a path to a transcript. load_speech_model chooses the flavour by whether
 * vocab.txt is present, prints its choice and then loads; transcribe_samples turns 16 kHz samples
 * into text and timed tokens. The load helper captures the printed line and turns an exception
 * into text, so good and failing loads are examined alike. The transcription tests run on both
 * fixture models, because the two flavours decode and group their tokens differently.
 */
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech_model/speech_model.h"
#include "tests/speech_model/test_support.h"

namespace harkwell {
namespace {
namespace fs = std::filesystem;
using speech::testing::ScratchDir;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Loads a model, returning what was printed and the error text (empty on success).
struct LoadOutcome {
  std::string printed;
  std::string error;
  // Stays empty after a failed load, so the tests assert it before they dereference it.
  std::optional<SpeechModel> model;
};

LoadOutcome load(const fs::path& path) {
  LoadOutcome out;
  CaptureStdout();
  try {
    out.model.emplace(load_speech_model(path));
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  // Reached after a failed load too, thanks to the catch above. GoogleTest allows one stdout
  // capture at a time, so a capture left open would make the next load abort.
  out.printed = GetCapturedStdout();
  return out;
}

const std::string kTdtLine = "Detected TDT model (multilingual)\n";
const std::string kCtcLine = "Detected CTC model (English-only)\n";

TEST(LoadSpeechModelTest, FlavourFollowsVocabTxt) {
  LoadOutcome tdt = load(speech::testing::tdt_fixture());
  EXPECT_EQ(tdt.printed, kTdtLine);
  ASSERT_TRUE(tdt.model) << tdt.error;
  EXPECT_EQ(tdt.model->flavour(), SpeechModel::Flavour::Tdt);

  LoadOutcome ctc = load(speech::testing::ctc_fixture());
  EXPECT_EQ(ctc.printed, kCtcLine);
  ASSERT_TRUE(ctc.model) << ctc.error;
  EXPECT_EQ(ctc.model->flavour(), SpeechModel::Flavour::Ctc);
}

TEST(LoadSpeechModelTest, TheLineIsPrintedBeforeAFailingLoad) {
  ScratchDir tdt_dir;
  tdt_dir.write("vocab.txt", "a 0\n");
  // The path of a file with vocab.txt beside it is detected as TDT, but the TDT loader wants the
  // folder; the case below expects the detection line followed by that refusal.
  const fs::path beside_vocab = tdt_dir.write("encoder-model.onnx", "");
  ScratchDir empty;

  const struct {
    fs::path path;
    std::string printed;
    std::string error;
  } cases[] = {
      {tdt_dir.path(), kTdtLine, "Config error: No decoder_joint model found in " + tdt_dir.path().string()},
      {beside_vocab, kTdtLine, "Config error: TDT model path must be a directory: " + beside_vocab.string()},
      {empty.path(), kCtcLine, "Config error: No model file (*.onnx) found in directory: " + empty.path().string()},
      {empty.path() / "x.onnx", kCtcLine, "Config error: Path does not exist: " + (empty.path() / "x.onnx").string()},
  };
  for (const auto& c : cases) {
    LoadOutcome out = load(c.path);
    EXPECT_EQ(out.printed, c.printed) << c.path;
    EXPECT_EQ(out.error, c.error) << c.path;
  }
}

TEST(LoadSpeechModelTest, VocabLookupForFilesAndFolders) {
  ScratchDir dir;
  const fs::path file = dir.write("model.onnx", "");
  EXPECT_FALSE(model_dir_has_vocab(dir.path()));
  EXPECT_FALSE(model_dir_has_vocab(file));
  // The file is empty and still counts: only its presence is looked at, not its content.
  dir.write("vocab.txt", "");
  EXPECT_TRUE(model_dir_has_vocab(dir.path()));
  EXPECT_TRUE(model_dir_has_vocab(file));
  EXPECT_TRUE(model_dir_has_vocab(dir.path() / "not-there"));  // its folder holds vocab.txt
  // Here the parent is a plain file, not a folder. The answer is false and no exception is thrown.
  EXPECT_FALSE(model_dir_has_vocab(dir.path() / "vocab.txt" / "x"));
}

TEST(TranscribeSamplesTest, RejectsOtherSampleRates) {
  for (const fs::path& folder : {speech::testing::tdt_fixture(), speech::testing::ctc_fixture()}) {
    LoadOutcome loaded = load(folder);
    ASSERT_TRUE(loaded.model);
    try {
      // One second of audio at 48000 Hz. It is refused for its rate and not resampled, by both
      // flavours and with the same text.
      transcribe_samples(*loaded.model, std::vector<float>(48000, 0.0f), 48000);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(),
                   "Audio processing error: Audio sample rate 48000 doesn't match expected 16000. "
                   "Please resample your audio first.");
    }
  }
}

TEST(TranscribeSamplesTest, SilenceGivesNothing) {
  for (const fs::path& folder : {speech::testing::tdt_fixture(), speech::testing::ctc_fixture()}) {
    LoadOutcome loaded = load(folder);
    ASSERT_TRUE(loaded.model);
    const TranscriptionResult r = transcribe_samples(*loaded.model, std::vector<float>(3 * 16000, 0.0f), 16000);
    EXPECT_EQ(r.text, "") << folder;
    EXPECT_TRUE(r.tokens.empty()) << folder;
  }
}

// Tone bursts separated by silence: each burst lights the channel holding its frequency.
TEST(TranscribeSamplesTest, ToneBurstsGiveTheirChannelsWords) {
  // Each pair is a frequency and a length in seconds, with 0 Hz for silence. The bursts therefore
  // start at 0.5 s and at 0.5 + 0.4 + 0.5 = 1.4 s.
  const std::vector<float> audio = speech::testing::tone_sequence(
      {{0.0f, 0.5f}, {1000.0f, 0.4f}, {0.0f, 0.5f}, {3000.0f, 0.4f}, {0.0f, 0.5f}});
  // 1 kHz lies in TDT channel 5 (foxtrot) and CTC channel 3 (delta); 3 kHz in 10 (kilo) and 6 (golf).
  LoadOutcome tdt = load(speech::testing::tdt_fixture());
  ASSERT_TRUE(tdt.model);
  const TranscriptionResult sentences = transcribe_samples(*tdt.model, audio, 16000);
  EXPECT_EQ(sentences.text, "foxtrot kilo");
  ASSERT_EQ(sentences.tokens.size(), 1u);  // one sentence from the first word to the last
  EXPECT_NEAR(sentences.tokens[0].start, 0.5f, 0.081f);
  // The sentence ends near the start of the last burst, at 1.4 s, and not where that burst stops,
  // at 1.8 s.
  EXPECT_NEAR(sentences.tokens[0].end, 1.4f + 0.01f, 0.081f);

  LoadOutcome ctc = load(speech::testing::ctc_fixture());
  ASSERT_TRUE(ctc.model);
  const TranscriptionResult words = transcribe_samples(*ctc.model, audio, 16000);
  EXPECT_EQ(words.text, "delta golf");
  ASSERT_EQ(words.tokens.size(), 2u);
  EXPECT_EQ(words.tokens[0].text, "delta");
  EXPECT_EQ(words.tokens[1].text, "golf");
  EXPECT_LT(words.tokens[0].start, words.tokens[1].start);
}

// Real speech (espeak-ng, resampled by sox) must give some text, the same every time.
TEST(TranscribeSamplesTest, SpeechGivesTextDeterministically) {
  // The shell returns zero only if both programs are found; otherwise the test is skipped, not
  // failed.
  if (std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "espeak-ng or sox is not installed";
  }
  ScratchDir dir;
  const fs::path wav = dir.path() / "speech.wav";
  const fs::path raw = dir.path() / "speech.f32";
  // Resamples to 16000 Hz, one channel, as raw 32-bit floats without a header: the rate that
  // transcribe_samples insists on, in a form read_f32 can load.
  const std::string cmd = "espeak-ng -w '" + wav.string() +
                          "' 'The quarterly review starts at nine. Please bring the budget numbers.' && "
                          "sox '" + wav.string() + "' -r 16000 -c 1 -e floating-point -b 32 -t raw '" +
                          raw.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<float> audio = speech::testing::read_f32(raw);
  // More than one second of sound has to come out, or the checks below would say nothing about
  // speech.
  ASSERT_GT(audio.size(), 16000u);

  for (const fs::path& folder : {speech::testing::tdt_fixture(), speech::testing::ctc_fixture()}) {
    LoadOutcome loaded = load(folder);
    ASSERT_TRUE(loaded.model);
    // Both runs use the same loaded model, so anything the first left behind in it would show up
    // as a difference in the second.
    const TranscriptionResult first = transcribe_samples(*loaded.model, audio, 16000);
    const TranscriptionResult second = transcribe_samples(*loaded.model, audio, 16000);
    EXPECT_FALSE(first.text.empty()) << folder;
    EXPECT_FALSE(first.tokens.empty()) << folder;
    EXPECT_EQ(first.text, second.text);
    EXPECT_EQ(first.tokens, second.tokens);
    const float seconds = static_cast<float>(audio.size()) / 16000.0f;
    for (const TimedToken& t : first.tokens) {
      EXPECT_LE(t.start, t.end);
      // An end time may pass the end of the audio, but by no more than 0.1 s.
      EXPECT_LE(t.end, seconds + 0.1f);
    }
  }
}

}  // namespace
}  // namespace harkwell

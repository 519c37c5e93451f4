// A meeting with speech transcribed with a damaged speech-model folder: the run fails with the
// model's reason, writes no merged recording and no transcript, and leaves the recordings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "platform/runtime/runtime.h"
#include "src/transcription/transcriber_state.h"
#include "tests/transcription/fixture_meeting.h"
#include "tests/transcription/test_support.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using harkwell::testing::capture;
using harkwell::testing::env;
using harkwell::testing::read_file;
using harkwell::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// The division rounds down and the leading bytes stay, so the file keeps its name and an intact
// start. The damage shows only once its content is read to the end.
void cut_in_half(const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }

TEST(DamagedSpeechModel, FailsTheRunWithTheModelsReasonAndWritesNothing) {
  TempDir dir;
  harkwell::testing::write_meeting(dir, dir.file("mic.wav"), dir.file("system.wav"),
                                   {{false, "Good morning everyone, shall we start"},
                                    {true, "Yes, the numbers from last week look good"}});
  // The bytes are taken before the first run and compared after each case, so one case that alters
  // a recording is caught even though all cases share the two files.
  const auto mic = read_file(dir.file("mic.wav")), system = read_file(dir.file("system.wav"));

  struct Case {
    const char* name;
    const char* flavour;  // the fixture model it starts from
    std::function<void(const fs::path& model)> damage;
    const char* reason;  // a part of the failure's text; "": the run succeeds
  };
  // The two whole models come first: they show that this meeting can be transcribed, so a later
  // failure stems from the damage. A reason need not name the damaged file: without vocab.txt the
  // text speaks of tokenizer.json.
  const Case cases[] = {
      {"a whole TDT model", "parakeet_tdt", [](const fs::path&) {}, ""},
      {"a whole CTC model", "parakeet_ctc", [](const fs::path&) {}, ""},
      {"the encoder cut short", "parakeet_tdt", [](const fs::path& m) { cut_in_half(m / "encoder-model.onnx"); },
       "encoder-model.onnx"},
      {"the decoder cut short", "parakeet_tdt", [](const fs::path& m) { cut_in_half(m / "decoder_joint-model.onnx"); },
       "decoder_joint-model.onnx"},
      {"the decoder missing", "parakeet_tdt", [](const fs::path& m) { fs::remove(m / "decoder_joint-model.onnx"); },
       "No decoder_joint model found"},
      {"vocab.txt missing", "parakeet_tdt", [](const fs::path& m) { fs::remove(m / "vocab.txt"); }, "tokenizer.json"},
      {"vocab.txt empty", "parakeet_tdt", [](const fs::path& m) { fs::resize_file(m / "vocab.txt", 0); },
       "vocab.txt holds no tokens"},
      {"the folder emptied", "parakeet_tdt",
       [](const fs::path& m) {
         // The folder itself stays, so this is an empty folder, not a missing path.
         for (const auto& e : fs::directory_iterator(m)) fs::remove(e.path());
       },
       "No model file (*.onnx) found"},
      {"the CTC model cut short", "parakeet_ctc", [](const fs::path& m) { cut_in_half(m / "model.onnx"); },
       "model.onnx"},
      {"tokenizer.json missing", "parakeet_ctc", [](const fs::path& m) { fs::remove(m / "tokenizer.json"); },
       "tokenizer.json"},
  };
  // One state serves all cases while the same model path holds other contents from case to case,
  // so a run must not succeed on what an earlier one loaded.
  auto state = new_transcriber_state();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscribeMeetingArgs args = harkwell::testing::fixture_meeting_args(dir);
    args.model_path = dir.file(std::string("model-") + c.flavour);
    // The damage of the previous case with this flavour must go first, and fs::copy without
    // options reports an error for a file that already exists.
    fs::remove_all(args.model_path);
    fs::copy(env("HARKWELL_FIXTURES") + "/" + c.flavour, args.model_path);
    c.damage(args.model_path);
    // The whole models leave a merged recording behind; without this removal the later check for
    // its absence would see theirs.
    fs::remove(args.audio_output_path);
    std::ofstream(args.transcription_output_path).flush();  // as the note page creates it: empty

    auto console = capture([&] { rt::Runtime::global().block_on(transcribe_meeting(args, state)); });
    EXPECT_EQ(read_file(dir.file("mic.wav")), mic);
    EXPECT_EQ(read_file(dir.file("system.wav")), system);
    EXPECT_FALSE(fs::exists(dir.file("work/temp")));
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(console.error, "") << console.err;
      EXPECT_THAT(read_file(args.transcription_output_path).size(), ::testing::Gt(0u));
      continue;
    }
    // The reason is the first chunk's, as its warning gave it.
    std::smatch first;
    // The dot does not match a newline, so the group holds the rest of that one line.
    const bool warned =
        std::regex_search(console.err, first, std::regex("Warning: Failed to transcribe segment 0: (.*)\n"));
    EXPECT_TRUE(warned) << console.err;
    // Without a match there is no reason to compare, and the failed expectation is already
    // recorded.
    if (!warned) continue;
    EXPECT_EQ(console.error, first[1].str());
    EXPECT_THAT(console.error, HasSubstr(c.reason));
    EXPECT_THAT(console.out, Not(HasSubstr("Step 5")));
    EXPECT_FALSE(fs::exists(args.audio_output_path));
    // The empty file made before the run is still expected to hold nothing.
    EXPECT_EQ(read_file(args.transcription_output_path).size(), 0u);
  }
}

}  // namespace
}  // namespace harkwell

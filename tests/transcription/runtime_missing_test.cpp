// A meeting transcribed where the speech runtime cannot be loaded: this executable's runtime
// loader names a file that is no library (see CMakeLists.txt), in place of the real one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/runtime/runtime.h"
#include "speech_model/speech_model.h"
#include "src/transcription/transcriber_state.h"
#include "tests/transcription/fixture_meeting.h"
#include "tests/transcription/test_support.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using harkwell::testing::capture;
using harkwell::testing::fixture_meeting_args;
using harkwell::testing::fixture_speech_model;
using harkwell::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(TranscriptionWithoutRuntime, FailsWithTheRuntimesReasonAndWritesNoTranscript) {
  TempDir dir;
  // Speech from the microphone, silence from the system audio: only the runtime stands in the way.
  harkwell::testing::write_meeting(dir, dir.file("mic.wav"), dir.file("system.wav"),
                                   {{false, "Good morning everyone, shall we start"}});

  const TranscribeMeetingArgs args = fixture_meeting_args(dir);
  auto state = new_transcriber_state();
  // Twice: a failed load is tried again by the next run, and fails the same way.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto console = capture([&] { rt::Runtime::global().block_on(transcribe_meeting(args, state)); });
    EXPECT_THAT(console.error, StartsWith("ONNX Runtime error: cannot load ONNX Runtime (libonnxruntime-absent.so.1): "));
    EXPECT_THAT(console.error, HasSubstr("cannot open shared object file"));
    EXPECT_THAT(console.err, Not(HasSubstr("Failed to transcribe segment")));
    EXPECT_FALSE(fs::exists(args.transcription_output_path));
    EXPECT_FALSE(fs::exists(args.audio_output_path));
    EXPECT_FALSE(fs::exists(dir.file("work/temp")));
  }

  // The speech model's own loading fails with the same text, as a runtime error.
  try {
    load_speech_model(fixture_speech_model());
    ADD_FAILURE() << "the model loaded without its runtime";
  } catch (const SpeechModelError& e) {
    EXPECT_EQ(e.kind(), SpeechModelError::Kind::Ort);
    EXPECT_THAT(e.what(), StartsWith("ONNX Runtime error: cannot load ONNX Runtime (libonnxruntime-absent.so.1): "));
  }
}

}  // namespace
}  // namespace harkwell

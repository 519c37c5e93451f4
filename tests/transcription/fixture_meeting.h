// A meeting transcribed with the fixture speech model and the shipped denoiser: its recordings
// and everything it writes lie in one scratch folder.
#pragma once

#include <cstdlib>
#include <string>

#include "src/transcription/pipeline.h"
#include "tests/transcription/test_support.h"

namespace harkwell::testing {

/** An environment variable, or "" when it is not set. */
inline std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

inline std::string fixture_speech_model() { return env("HARKWELL_FIXTURES") + "/parakeet_ctc"; }

/** mic.wav and system.wav in `dir` in; merged.wav, transcript.json and work/ out. */
inline TranscribeMeetingArgs fixture_meeting_args(const TempDir& dir) {
  return {fixture_speech_model(),
          env("HARKWELL_BUILD_DIR") + "/assets/deepfilternet.onnx",
          dir.file("mic.wav"),
          dir.file("system.wav"),
          dir.file("merged.wav"),
          dir.file("transcript.json"),
          dir.file("work")};
}

}  // namespace harkwell::testing

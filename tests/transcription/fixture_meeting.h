// A meeting transcribed with the fixture speech model and the shipped denoiser: its recordings
// and everything it writes lie in one scratch folder.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "src/transcription/pipeline.h"
#include "tests/support/speech.h"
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

struct Phrase {
  bool remote;
  std::string text;
};

/**
 * Each phrase spoken in its speaker's track (48 kHz mono float), after 0.5 s of silence and
 * 1.5 s apart (digital silence), written to `mic` and `system`; where each phrase lies, in seconds.
 */
inline std::vector<std::pair<float, float>> write_meeting(const TempDir& scratch, const std::string& mic,
                                                          const std::string& system,
                                                          const std::vector<Phrase>& phrases) {
  std::vector<float> mic_track, system_track;
  std::vector<std::pair<float, float>> spoken;
  std::size_t at = 24000;
  for (const auto& p : phrases) {
    const auto voice = test_support::speak(scratch.path(), p.text);
    auto& track = p.remote ? system_track : mic_track;
    track.resize(at, 0.0f);
    track.insert(track.end(), voice.begin(), voice.end());
    spoken.push_back({at / 48000.0f, (at + voice.size()) / 48000.0f});
    at += voice.size() + 72000;
  }
  mic_track.resize(at, 0.0f);
  system_track.resize(at, 0.0f);
  write_float_wav(mic, mic_track);
  write_float_wav(system, system_track);
  return spoken;
}

}  // namespace harkwell::testing

// The transcription subsystem's shared state and the two commands' bodies, ready for
// the command table.
//
// Result form: each command returns its answer as JSON text; a failure is thrown as
// an exception whose what() is the command's exact error text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/runtime.h"
#include "speech_model/speech_model.h"
#include "src/transcription/pipeline.h"

namespace harkwell {

struct TranscriberState {
  // A model slot nothing fills today; clear_transcriber empties it.
  std::shared_ptr<rt::AsyncMutexed<std::optional<SpeechModel>>> transcriber;
  // Held by a transcription for its whole run: runs share the chunk folder's names and, for
  // one meeting, the output files, so a second run waits for the first to end.
  std::shared_ptr<rt::AsyncMutex> runs;
};

TranscriberState new_transcriber_state();

// The transcript as compact JSON; throws PipelineError with the pipeline's text. One run
// at a time: a run waits on the state's `runs` (in call order) before its first line.
// Every chunk loads its own model.
rt::Task<std::string> transcribe_meeting(TranscribeMeetingArgs args, TranscriberState& state);

// Empties the model slot and answers "null". Never fails.
rt::Task<std::string> clear_transcriber(TranscriberState& state);

}  // namespace harkwell

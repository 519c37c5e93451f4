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
};

TranscriberState new_transcriber_state();

// The transcript as compact JSON; throws PipelineError with the pipeline's text. The
// state is not used: every chunk loads its own model.
rt::Task<std::string> transcribe_meeting(TranscribeMeetingArgs args, TranscriberState& state);

// Empties the model slot and answers "null". Never fails.
rt::Task<std::string> clear_transcriber(TranscriberState& state);

}  // namespace harkwell

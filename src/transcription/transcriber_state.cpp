/*
 * Runs transcriptions one after another and hands each result back as JSON text. Clearing the
 * model slot takes a different lock, so it does not wait for a running transcription.
 */
#include "src/transcription/transcriber_state.h"

#include <fmt/format.h>

namespace harkwell {

TranscriberState new_transcriber_state() {
  return {std::make_shared<rt::AsyncMutexed<std::optional<SpeechModel>>>(), std::make_shared<rt::AsyncMutex>()};
}

rt::Task<std::string> transcribe_meeting(TranscribeMeetingArgs args, TranscriberState& state) {
  const std::shared_ptr<rt::AsyncMutex> runs = state.runs;  // outlives the lock whatever becomes of the state
  // Destroyed before `runs`, so the mutex still exists when the lock is released, also after an
  // exception.
  const rt::AsyncLock one_at_a_time = co_await runs->lock();
  ConversationResult result = co_await run_transcription_pipeline(args);
  co_return conversation_to_json(result);
}

rt::Task<std::string> clear_transcriber(TranscriberState& state) {
  auto slot = co_await state.transcriber->lock();
  slot->reset();
  fmt::print("✓ Transcriber cleared\n");
  std::fflush(stdout);
  co_return "null";
}

}  // namespace harkwell

#pragma once
// The language-model subsystem's shared state and its commands. Each command runs as a task on
// the runtime and answers with a CommandResult; the application's dispatcher reads the
// arguments and passes the state (and, for llm_chat, the event sink).
//
// Lock order: `model` first; `history` and `turn_count` only briefly, one at a time, never while
// waiting for `model`. llm_chat keeps `model` for its whole reply, so the other model commands
// wait for the reply while the two history readers answer at once.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/llm.h"
#include "platform/runtime/runtime.h"
#include "src/llm_module/command_result.h"
#include "src/llm_module/event_sink.h"

namespace harkwell::llm {

struct LlmState {
    std::shared_ptr<rt::AsyncMutexed<std::optional<LlmHandle>>> model;
    std::shared_ptr<rt::AsyncMutexed<uint64_t>> turn_count;
    std::shared_ptr<rt::AsyncMutexed<std::vector<std::string>>> history;  // "User: ..." / "Assistant: ..."
    // The engine's folder for its tuning file: the application's cache folder (created at
    // load). Empty: tuning results are not kept.
    std::filesystem::path tmp_dir;
};

LlmState new_llm_state(std::filesystem::path tmp_dir = {});

// The settings every model is loaded with: the engine's temporary folder and a key-value cache
// kept between replies.
std::string llm_load_config(const std::filesystem::path& tmp_dir);

rt::Task<CommandResult> llm_initialize(LlmState state, std::string model_dir);
rt::Task<CommandResult> llm_destroy(LlmState state);
rt::Task<CommandResult> llm_reset(LlmState state);
rt::Task<CommandResult> llm_stop(LlmState state);
rt::Task<CommandResult> llm_get_stats(LlmState state);
rt::Task<CommandResult> llm_get_history(LlmState state);
rt::Task<CommandResult> llm_get_full_history(LlmState state);
// The size of each text in the loaded model's tokens, as llm_chat would feed it to a new
// conversation, with the model's context and reply limit:
// {"tokens":[...],"context":n,"max_new_tokens":n}. Tokenizing runs on the blocking pool and
// holds `model` only to take the tokenizer, so the other model commands do not wait for it.
// A text of more than kFarBytesPerToken bytes for each token of the context (ordinary text
// takes three to five) is far beyond it: when its first part of that many bytes is over the
// context, that part's size is its answer and the rest is not read.
inline constexpr std::size_t kFarBytesPerToken = 16;
rt::Task<CommandResult> llm_count_tokens(LlmState state, std::vector<std::string> texts);
// Runs on the blocking pool as a count starts (tests hold a count there).
extern std::function<void()> before_counting_for_tests;
// Streams the reply as `llm-chunk` events, then `llm-complete` (or `llm-error`); answers null.
rt::Task<CommandResult> llm_chat(LlmState state, std::shared_ptr<EventSink> app, std::string message);

}  // namespace harkwell::llm

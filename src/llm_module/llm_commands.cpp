/*
 * Runs the commands that load, unload, reset and query one language model shared through LlmState.
 * Commands that touch the model take its lock first and the history or turn-count lock inside it.
 * llm_chat keeps the model lock for a whole reply, so these commands wait until that reply ends,
 * while the two history readers need only the history lock. Loading and token counting run through
 * rt::spawn_blocking, and the outcome comes back as a CommandResult.
 */
#include <algorithm>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <string_view>
#include <variant>

#include "platform/text/utf8.h"
#include "src/llm_module/llm_state.h"

namespace harkwell::llm {

namespace {

void say(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1 and 4294967296 becomes 0.
// llm_chat converts its history count the same way.
int32_t low32(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

constexpr std::string_view kNotInitialized = "LLM not initialized";

}  // namespace

// The three locked values sit behind shared pointers, so a command that takes LlmState by value
// still works on the same model, turn count and history, and keeps them alive while it is
// suspended. Only tmp_dir is really copied.
LlmState new_llm_state(std::filesystem::path tmp_dir) {
    return LlmState{
        std::make_shared<rt::AsyncMutexed<std::optional<LlmHandle>>>(std::nullopt),
        std::make_shared<rt::AsyncMutexed<uint64_t>>(uint64_t{0}),
        std::make_shared<rt::AsyncMutexed<std::vector<std::string>>>(std::vector<std::string>{}),
        std::move(tmp_dir),
    };
}

// nlohmann::json sorts its keys, so a tmp_dir of /tmp/x gives
// {"reuse_kv":true,"tmp_path":"/tmp/x"}.
std::string llm_load_config(const std::filesystem::path& tmp_dir) {
    return nlohmann::json{{"tmp_path", tmp_dir.string()}, {"reuse_kv", true}}.dump();
}

// The model lock is held from the check to the end of the load, so of two simultaneous calls the
// second waits and then finds the model already there.
rt::Task<CommandResult> llm_initialize(LlmState state, std::string model_dir) {
    auto model = co_await state.model->lock();
    if (model->has_value()) {
        say("⚠️  Model already loaded, skipping initialization");
        co_return CommandResult::success("Model already loaded");
    }
    // Creating, loading and tuning read a large file and time runs: keep them off the workers.
    auto load = [&model_dir, tmp_dir = state.tmp_dir]() -> std::variant<LlmHandle, CommandResult> {
        if (!tmp_dir.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(tmp_dir, ec);  // without it tuning is only not kept
        }
        auto created = create_llm(model_dir);
        if (auto* message = std::get_if<std::string>(&created)) return CommandResult::failure(std::move(*message));
        LlmHandle handle = std::move(std::get<LlmHandle>(created));
        set_llm_config(handle, llm_load_config(tmp_dir));
        if (!load_llm(handle)) return CommandResult::failure("Failed to load model");
        say("✓ Model loaded from " + model_dir);
        tune_llm(handle);
        // llm_reset submits the same text after its reset.
        submit_llm_text(handle, std::string("</s>"));
        return handle;
    };
    // The load refers to model_dir by reference; that parameter lives in this coroutine's frame,
    // which stays suspended here until the load is over.
    auto outcome = co_await rt::spawn_blocking(std::move(load));  // named: see start_llm_stream
    // A failed load leaves the model slot empty, so a later call tries again from the start.
    if (auto* failed = std::get_if<CommandResult>(&outcome)) co_return std::move(*failed);
    model->emplace(std::move(std::get<LlmHandle>(outcome)));
    co_return CommandResult::success("Model loaded successfully");
}

// Without a model this still succeeds, and history and turn count stay as they are.
rt::Task<CommandResult> llm_destroy(LlmState state) {
    auto model = co_await state.model->lock();
    std::optional<LlmHandle> handle = std::move(*model);
    // Moving from an optional leaves it engaged with a moved-from handle; without this reset other
    // commands would take the model for loaded.
    model->reset();
    if (!handle) {
        say("ℹ️  No LLM model loaded, nothing to destroy");
        co_return CommandResult::success("No model loaded, operation skipped");
    }
    say("🗑️ Destroying LLM model and freeing memory...");
    reset_llm(*handle);
    handle.reset();
    {
        // Taken while the model lock is held, as llm_chat does when it stores a reply. No deadlock
        // follows, because llm_chat releases its first history lock before it waits for the model.
        auto history = co_await state.history->lock();
        history->clear();
    }
    {
        auto turns = co_await state.turn_count->lock();
        *turns = 0;
    }
    say("✅ LLM model destroyed and memory freed");
    co_return CommandResult::success("LLM model unloaded successfully");
}

rt::Task<CommandResult> llm_reset(LlmState state) {
    auto model = co_await state.model->lock();
    if (!model->has_value()) co_return CommandResult::failure(std::string(kNotInitialized));
    {
        auto history = co_await state.history->lock();
        history->clear();
    }
    {
        auto turns = co_await state.turn_count->lock();
        *turns = 0;
    }
    reset_llm(**model);
    submit_llm_text(**model, std::string("</s>"));
    say("✓ Conversation history cleared and model reset");
    co_return CommandResult::success("Conversation history cleared");
}

rt::Task<CommandResult> llm_stop(LlmState state) {
    bool loaded;
    {
        auto model = co_await state.model->lock();
        loaded = model->has_value();
    }
    if (!loaded) co_return CommandResult::failure(std::string(kNotInitialized));
    co_return CommandResult::success("Generation halted");
}

// All readings are taken under one model lock, so they belong to the same moment; the JSON is
// built after the release.
rt::Task<CommandResult> llm_get_stats(LlmState state) {
    std::optional<LlmContextRecord> context;
    uint64_t history_count = 0;
    bool reuse = false;
    bool stopped = false;
    {
        auto model = co_await state.model->lock();
        if (!model->has_value()) co_return CommandResult::failure(std::string(kNotInitialized));
        context = read_llm_context(**model);
        if (!context) co_return CommandResult::failure("Failed to get context info");
        history_count = llm_history_count(**model);
        reuse = llm_reuses_kv(**model);
        stopped = llm_is_stopped(**model);
    }
    nlohmann::ordered_json stats;
    stats["kv_cache_reuse"] = reuse;
    stats["prompt_len"] = context->prompt_len;
    stats["gen_seq_len"] = context->gen_seq_len;
    stats["all_seq_len"] = context->all_seq_len;
    // The cast comes before the division to keep the fraction: 1500 gives 1.5.
    stats["prefill_ms"] = static_cast<double>(context->prefill_us) / 1000.0;
    stats["decode_ms"] = static_cast<double>(context->decode_us) / 1000.0;
    stats["sample_ms"] = static_cast<double>(context->sample_us) / 1000.0;
    stats["current_token"] = context->current_token;
    // This count comes from the model itself, not from state.history, whose size llm_get_history
    // reports under the same key.
    stats["history_length"] = low32(history_count);
    stats["generation_stopped"] = stopped;
    co_return CommandResult::success(stats);
}

// When set, it runs at the start of the blocking count, after the model lock has been released.
std::function<void()> before_counting_for_tests;

// Answers one count per text, in the order given, along with the model's limits.
rt::Task<CommandResult> llm_count_tokens(LlmState state, std::vector<std::string> texts) {
    TokenCounter counter;
    LlmLimits limits;
    {
        auto model = co_await state.model->lock();
        if (!model->has_value()) co_return CommandResult::failure(std::string(kNotInitialized));
        counter = new_token_counter(**model);
        limits = llm_limits(**model);
    }
    if (!counter) co_return CommandResult::failure("Failed to count tokens");
    // A long meeting's transcript is a few hundred thousand tokens: counted off the workers,
    // and without the model, which the other commands may use meanwhile.
    auto count = [counter = std::move(counter), texts = std::move(texts),
                  context = static_cast<std::size_t>(std::max(limits.context, 0))]()
        -> std::optional<std::vector<std::size_t>> {
        if (before_counting_for_tests) before_counting_for_tests();
        // A context of zero or less counts as one token here, so the threshold never drops to
        // zero.
        const std::size_t far = std::max<std::size_t>(context, 1) * kFarBytesPerToken;
        std::vector<std::size_t> counts;
        counts.reserve(texts.size());
        for (const std::string& text : texts) {
            if (text.size() > far) {
                // Its first part alone is over the context: that is all a prompt's planning
                // needs of the whole, which is not read.
                const std::string_view first(text.data(), harkwell::text::next_char_boundary(text, far));
                auto n = count_prompt_tokens(counter, first);
                if (!n) return std::nullopt;
                // With a context of 4096, a first part of 5000 tokens is reported as 5000, which
                // says only that the text is too long. At 4096 or fewer the whole text is counted
                // below.
                if (*n > context) {
                    counts.push_back(*n);
                    continue;
                }
            }
            auto n = count_prompt_tokens(counter, text);
            if (!n) return std::nullopt;
            counts.push_back(*n);
        }
        return counts;
    };
    auto counts = co_await rt::spawn_blocking(std::move(count));
    // One text that cannot be counted fails the whole request.
    if (!counts) co_return CommandResult::failure("Failed to count tokens");
    nlohmann::ordered_json answer;
    answer["tokens"] = *counts;
    answer["context"] = limits.context;
    answer["max_new_tokens"] = limits.max_new_tokens;
    co_return CommandResult::success(answer);
}

// Needs no model and can answer during a reply; the last line may then be the user's message,
// since llm_chat stores it first.
rt::Task<CommandResult> llm_get_history(LlmState state) {
    std::size_t lines;
    std::string last;
    {
        auto history = co_await state.history->lock();
        lines = history->size();
        if (history->empty()) {
            last = "No history yet";
        } else {
            const std::string& line = history->back();
            // The limit includes the "User: " or "Assistant: " prefix: a line of 100 characters is
            // returned whole, one of 101 as its first 100 plus "...".
            if (harkwell::text::utf8_length(line) <= 100) last = line;
            else last = std::string(harkwell::text::utf8_prefix(line, 100)) + "...";
        }
    }
    nlohmann::ordered_json answer;
    answer["history_length"] = low32(lines);
    answer["last_generated"] = std::move(last);
    co_return CommandResult::success(answer);
}

rt::Task<CommandResult> llm_get_full_history(LlmState state) {
    std::vector<std::string> lines;
    {
        auto history = co_await state.history->lock();
        // Copied so that the lock is free again before the JSON is built; an empty history gives
        // [].
        lines = *history;
    }
    co_return CommandResult::success(nlohmann::ordered_json(lines));
}

}  // namespace harkwell::llm

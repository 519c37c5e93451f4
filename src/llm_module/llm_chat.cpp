#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "src/llm_module/llm_state.h"

namespace harkwell::llm {

namespace {

using Clock = std::chrono::steady_clock;

std::string to_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A failure to deliver an event changes nothing else.
void send(EventSink& app, std::string_view event, std::string payload) {
    try {
        app.emit(event, std::move(payload));
    } catch (...) {
    }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Length of the longest prefix of text that does not end inside a UTF-8 sequence.
static std::size_t whole_utf8_prefix(const std::string& text) {
    const std::size_t n = text.size();
    std::size_t i = n;
    // Step back over at most three continuation bytes to the lead byte of the last character.
    while (i > 0 && n - i < 3 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80) --i;
    if (i == 0) return n;
    const auto lead = static_cast<unsigned char>(text[i - 1]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (need == 1) return n;
    return n - (i - 1) < need ? i - 1 : n;
}

rt::Task<CommandResult> llm_chat(LlmState state, std::shared_ptr<EventSink> app, std::string message) {
    {
        auto history = co_await state.history->lock();
        history->push_back("User: " + message);
    }
    auto model = co_await state.model->lock();
    if (!model->has_value()) co_return CommandResult::failure("LLM not initialized");
    uint64_t turn;
    {
        auto turns = co_await state.turn_count->lock();
        turn = ++*turns;
    }

    const auto start = Clock::now();
    std::optional<Clock::time_point> first_piece;
    Clock::time_point end;
    {
        auto replies = start_llm_stream(**model, message);
        std::string pending;
        // The event of a piece that ended inside a character waits for the next piece: if
        // none comes, the held-back bytes go out in it (each incomplete character as U+FFFD),
        // so there is exactly one event per piece.
        std::optional<std::string> held;
        auto send_chunk = [&app](std::string text) {
            nlohmann::ordered_json chunk;
            chunk["text"] = std::move(text);
            send(*app, "llm-chunk", to_json(chunk));
        };
        auto flush_held = [&](bool last) {
            if (!held) return;
            std::string text = std::move(*held);
            held.reset();
            if (last) text += std::exchange(pending, {});
            send_chunk(std::move(text));
        };
        for (;;) {
            auto reply = co_await replies.recv();
            if (!reply || reply->kind == LlmReply::Kind::Done) break;
            if (reply->kind == LlmReply::Kind::Error) {
                flush_held(true);
                send(*app, "llm-error", to_json(reply->text));
                co_return CommandResult::failure("Generation error: " + reply->text);
            }
            flush_held(false);
            if (!first_piece) first_piece = Clock::now();
            // A token may end inside a character (one byte of "é"): the partial bytes wait
            // for the next piece, so every event carries whole characters (one event per
            // piece still, empty while a character is incomplete).
            pending += reply->text;
            const std::size_t whole = whole_utf8_prefix(pending);
            std::string text = pending.substr(0, whole);
            pending.erase(0, whole);
            if (pending.empty())
                send_chunk(std::move(text));
            else
                held = std::move(text);
        }
        flush_held(true);
        end = Clock::now();

        auto context = read_llm_context(**model);
        if (!context) co_return CommandResult::failure("Failed to get context info");
        const uint64_t history_count = llm_history_count(**model);

        const double total = seconds(end - start);
        nlohmann::ordered_json stats;
        stats["tok_per_sec"] = total > 0.0 ? static_cast<double>(context->gen_seq_len) / total : 0.0;
        stats["tokens_generated"] = context->gen_seq_len;
        stats["ttft"] = first_piece ? seconds(*first_piece - start) : 0.0;
        stats["prompt_len"] = context->prompt_len;
        stats["gen_seq_len"] = context->gen_seq_len;
        stats["all_seq_len"] = context->all_seq_len;
        stats["history"] = static_cast<int32_t>(static_cast<uint32_t>(history_count));
        stats["prefill_ms"] = static_cast<double>(context->prefill_us) / 1000.0;
        stats["decode_ms"] = static_cast<double>(context->decode_us) / 1000.0;
        stats["sample_ms"] = static_cast<double>(context->sample_us) / 1000.0;

        std::string reply_text = read_generated_text(**model);
        {
            auto history = co_await state.history->lock();
            history->push_back("Assistant: " + reply_text);
        }
        send(*app, "llm-complete", to_json(stats));
        if (turn % 5 == 0) {
            std::fputs(fmt::format("💭 Milestone: {} conversation turns completed\n", turn).c_str(), stdout);
            std::fflush(stdout);
        }
    }  // the receiving end goes before the model is unlocked
    co_return CommandResult::success(nullptr);
}

}  // namespace harkwell::llm

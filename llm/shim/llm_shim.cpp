/*
 * Wraps the C++ engine's model in plain C functions: the opaque pointer is cast back, one engine
 * member is called, and the result is reduced to a flag, a number or a malloc'd text. Streaming is
 * the one longer path: it steps the engine, cuts each new piece out of the context's growing text
 * and hands it to a callback. Its failure text stays in a thread-local string for a later call on
 * the same thread. Token counters are separate heap objects with their own release function.
 */
#include "llm/shim/llm_shim.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "platform/llm_engine/llm.h"

using harkwell::engine::Llm;

struct LlmModel;  // never defined: an LlmModel* is an engine Llm*

namespace {

// Undoes the cast made in llm_create. Nothing is checked here: null comes back as null.
Llm* as_llm(LlmModel* model) { return reinterpret_cast<Llm*>(model); }

// The failure of the thread's last chat stream, which returns only a count.
thread_local std::string last_stream_error;

}  // namespace

extern "C" {

LlmModel* llm_create(const char* config_path) {
    if (!config_path) return nullptr;
    try {
        return reinterpret_cast<LlmModel*>(Llm::createLLM(std::string(config_path)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Null is accepted because a moved-from LlmHandle still passes its empty pointer here when it
// ends.
void llm_destroy_model(LlmModel* model) {
    if (model) Llm::destroy(as_llm(model));
}

void llm_set_config(LlmModel* model, const char* config_json) {
    (void)as_llm(model)->set_config(std::string(config_json));
}

bool llm_load(LlmModel* model) {
    if (!model) return false;
    try {
        return as_llm(model)->load();
    } catch (const std::exception&) {
        return false;
    }
}

void llm_tune(LlmModel* model) {
    as_llm(model)->tuning(harkwell::engine::TuneType{0}, std::vector<int>{1, 5, 10, 20, 30, 50, 100});
}

// The engine's ninth virtual operation: the text becomes a stop text, so a model that writes
// the end marker ("</s>") literally ends its reply there.
bool llm_submit_text(LlmModel* model, const char* text) {
    return as_llm(model)->add_stop_text(nullptr, text);
}

// Returns the number of pieces delivered, not of tokens or bytes. A failure returns 0 even after
// pieces went out, so only llm_last_error tells it from an empty reply.
int64_t llm_chat_stream(LlmModel* model, const char* prompt, LlmTextCallback callback, void* user) {
    // Cleared before the early return, so an older failure on this thread is not taken for this
    // call's.
    last_stream_error.clear();
    if (!model || !prompt) return 0;
    int64_t count = 0;
    try {
        Llm* llm = as_llm(model);
        std::ostringstream unread;  // the engine may write the reply here too; nobody reads it
        llm->response(std::string(prompt), &unread, nullptr, 0);
        while (!llm->stoped()) {
            const auto* context = llm->getContext();
            // A size rather than a pointer is kept, since the text may move in memory as it grows.
            // With 5 bytes before the step and 8 after it, the callback gets the 3 bytes from
            // offset 5.
            const std::size_t before = context ? context->generate_str.size() : 0;
            llm->generate(1);
            context = llm->getContext();
            if (!context || context->generate_str.size() <= before) continue;
            const std::string& text = context->generate_str;
            const std::size_t length = text.size() - before;
            // A refusal ends the stream without an error and is not counted: three accepted pieces
            // and a refused fourth return 3.
            if (callback && !callback(text.data() + before, length, user)) break;
            ++count;
        }
        return count;
    } catch (const std::exception& e) {
        // Storing the message may itself throw, and that must not leave a C function. An empty
        // message gets a fixed text because readers take "" for success.
        try {
            last_stream_error = *e.what() ? e.what() : "generation failed";
        } catch (...) {
        }
        return 0;
    }
}

const char* llm_last_error(void) { return last_stream_error.c_str(); }

// On 0 the record keeps what the caller had in it.
int32_t llm_get_context(LlmModel* model, LlmContextRecord* record) {
    if (!model || !record) return 0;
    try {
        const auto* c = as_llm(model)->getContext();
        if (!c) return 0;
        record->prompt_len = c->prompt_len;
        record->gen_seq_len = c->gen_seq_len;
        record->all_seq_len = c->all_seq_len;
        record->load_us = c->load_us;
        record->tune_us = c->tune_us;
        record->tokenize_us = c->tokenize_us;
        record->prefill_us = c->prefill_us;
        record->decode_us = c->decode_us;
        record->sample_us = c->sample_us;
        record->current_token = c->current_token;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

char* llm_get_generated_text(LlmModel* model) {
    if (!model) return nullptr;
    try {
        const auto* c = as_llm(model)->getContext();
        if (!c) return nullptr;
        const std::string text = c->generate_str;
        // Allocated with malloc to match the free in llm_free_string. For the five bytes "ab",
        // zero, "cd", six are allocated and three copied: "ab" and its terminator.
        char* out = static_cast<char*>(std::malloc(text.size() + 1));
        if (!out) return nullptr;
        // Up to and including the first zero byte: a text with an inner zero ends there.
        const std::size_t used = std::strlen(text.c_str());
        std::memcpy(out, text.c_str(), used + 1);
        return out;
    } catch (const std::exception&) {
        return nullptr;
    }
}

void llm_free_string(char* text) { std::free(text); }

uint64_t llm_get_history_count(LlmModel* model) { return as_llm(model)->getCurrentHistory(); }

void llm_reset_model(LlmModel* model) { as_llm(model)->reset(); }

bool llm_get_stopped(LlmModel* model) { return as_llm(model)->stoped(); }

bool llm_get_reuse_kv(LlmModel* model) { return as_llm(model)->reuse_kv(); }

int64_t llm_count_prompt_tokens(LlmModel* model, const char* text, size_t len) {
    // Null text is accepted with length 0 and counted as the empty text.
    if (!model || (!text && len > 0)) return -1;
    try {
        return static_cast<int64_t>(as_llm(model)->prompt_tokens(std::string(text ? text : "", len)));
    } catch (const std::exception&) {
        return -1;
    }
}

// Owns the counting function taken from the model and keeps no model pointer beside it.
struct LlmTokenCounter {
    std::function<std::size_t(std::string_view)> count;
};

LlmTokenCounter* llm_new_token_counter(LlmModel* model) {
    if (!model) return nullptr;
    try {
        return new LlmTokenCounter{as_llm(model)->prompt_counter()};
    } catch (const std::exception&) {
        return nullptr;
    }
}

int64_t llm_counter_count(const LlmTokenCounter* counter, const char* text, size_t len) {
    if (!counter || (!text && len > 0)) return -1;
    try {
        return static_cast<int64_t>(counter->count(std::string_view(text ? text : "", len)));
    } catch (const std::exception&) {
        return -1;
    }
}

void llm_free_token_counter(LlmTokenCounter* counter) { delete counter; }

int32_t llm_get_limits(LlmModel* model, int32_t* max_context, int32_t* max_new_tokens) {
    // Checked before either write, so a 0 leaves both outputs untouched.
    if (!model || !max_context || !max_new_tokens) return 0;
    *max_context = as_llm(model)->max_context();
    *max_new_tokens = as_llm(model)->max_new_tokens();
    return 1;
}

}  // extern "C"

#include "llm/llm.h"

#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace harkwell::llm {

namespace fs = std::filesystem;

LlmHandle& LlmHandle::operator=(LlmHandle&& other) noexcept {
    if (this != &other) {
        llm_destroy_model(model_);
        model_ = std::exchange(other.model_, nullptr);
    }
    return *this;
}

LlmHandle::~LlmHandle() { llm_destroy_model(model_); }

namespace {

// A fixed text of the system as C string: a zero byte in it is a programming error.
std::string c_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) throw std::invalid_argument("text holds a zero byte");
    return std::string(text);
}

}  // namespace

CreateLlmResult create_llm(const fs::path& path) {
    std::error_code ec;
    fs::path chosen = path;
    if (fs::is_directory(path, ec) && fs::exists(path / "config.json", ec)) chosen = path / "config.json";
    // A path with a zero byte names nothing (the file system would see only the part before it).
    const bool exists = chosen.native().find('\0') == std::string::npos && fs::exists(chosen, ec);
    if (!exists) {
        return fmt::format("Config file not found: '{}'. If passing a folder, ensure it contains 'config.json'",
                           chosen.string());
    }
    // Paths are bytes here; make them valid UTF-8 the way the library expects its text.
    const std::string utf8 = harkwell::text::utf8_lossy(chosen.native());
    LlmModel* model = llm_create(utf8.c_str());
    if (!model) return std::string("Failed to create LLM");
    return LlmHandle(model);
}

void set_llm_config(LlmHandle& handle, std::string_view config_json) {
    llm_set_config(handle.model(), c_text(config_json).c_str());
}

bool load_llm(LlmHandle& handle) { return llm_load(handle.model()); }

void tune_llm(LlmHandle& handle) { llm_tune(handle.model()); }

void submit_llm_text(LlmHandle& handle, const std::optional<std::string>& text) {
    if (!text) {
        llm_submit_text(handle.model(), nullptr);
        return;
    }
    llm_submit_text(handle.model(), c_text(*text).c_str());
}

rt::Receiver<LlmReply> start_llm_stream(LlmHandle& handle, std::string_view prompt) {
    auto [sender, receiver] = rt::channel<LlmReply>(kReplyChannelCapacity);
    auto run = [](std::string text, LlmModel* model, rt::Sender<LlmReply> tx) -> rt::Task<void> {
        // Named: GCC 12 destroys a temporary inside a co_await expression twice.
        auto reply = [text = std::move(text), model, tx = std::move(tx)]() mutable {
            stream_llm_reply(std::move(text), model, std::move(tx));
        };
        co_await rt::spawn_blocking(std::move(reply));
    };
    rt::Runtime::global().spawn(run(std::string(prompt), handle.model(), std::move(sender)));
    return std::move(receiver);
}

void stream_llm_reply(std::string prompt, LlmModel* model, rt::Sender<LlmReply> sender) {
    if (auto zero = prompt.find('\0'); zero != std::string::npos) {
        sender.blocking_send(
            LlmReply::Error(fmt::format("Invalid prompt: nul byte found in provided data at position: {}", zero)));
        return;
    }
    llm_chat_stream(model, prompt.c_str(), &on_llm_text_piece, &sender);
    // A prompt longer than the model's context, or a failing model: an error, never an empty
    // reply taken for a finished one.
    if (const char* error = llm_last_error(); error && *error) {
        sender.blocking_send(LlmReply::Error(error));
        return;
    }
    sender.blocking_send(LlmReply::Done());  // false when the receiver is gone: nothing to tell
}

bool on_llm_text_piece(const char* bytes, std::size_t length, void* user) {
    auto* sender = static_cast<rt::Sender<LlmReply>*>(user);
    const std::string_view piece(bytes, length);
    // Sent as is, even part of a character split over two steps: the reader joins the bytes.
    return sender->blocking_send(LlmReply::Text(std::string(piece)));
}

std::optional<LlmContextRecord> read_llm_context(LlmHandle& handle) {
    LlmContextRecord record{};
    if (llm_get_context(handle.model(), &record) != 1) return std::nullopt;
    return record;
}

std::string read_generated_text(LlmHandle& handle) {
    char* raw = llm_get_generated_text(handle.model());
    if (!raw) return {};
    std::string text;
    try {
        text = harkwell::text::utf8_lossy(raw);
    } catch (...) {
        llm_free_string(raw);
        throw;
    }
    llm_free_string(raw);
    return text;
}

uint64_t llm_history_count(LlmHandle& handle) { return llm_get_history_count(handle.model()); }

void reset_llm(LlmHandle& handle) { llm_reset_model(handle.model()); }

bool llm_is_stopped(LlmHandle& handle) { return llm_get_stopped(handle.model()); }

bool llm_reuses_kv(LlmHandle& handle) { return llm_get_reuse_kv(handle.model()); }

std::optional<std::size_t> count_prompt_tokens(LlmHandle& handle, std::string_view text) {
    const int64_t count = llm_count_prompt_tokens(handle.model(), text.data(), text.size());
    if (count < 0) return std::nullopt;
    return static_cast<std::size_t>(count);
}

TokenCounter new_token_counter(LlmHandle& handle) {
    LlmTokenCounter* counter = llm_new_token_counter(handle.model());
    if (!counter) return nullptr;
    return TokenCounter(counter, [](const LlmTokenCounter* c) { llm_free_token_counter(const_cast<LlmTokenCounter*>(c)); });
}

std::optional<std::size_t> count_prompt_tokens(const TokenCounter& counter, std::string_view text) {
    const int64_t count = llm_counter_count(counter.get(), text.data(), text.size());
    if (count < 0) return std::nullopt;
    return static_cast<std::size_t>(count);
}

LlmLimits llm_limits(LlmHandle& handle) {
    int32_t context = 0, max_new = 0;
    if (llm_get_limits(handle.model(), &context, &max_new) != 1) return {};
    return {context, max_new};
}

}  // namespace harkwell::llm

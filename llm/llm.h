#pragma once
// The language model in the system's own terms: an owned handle, texts in and out, and a reply
// streamed as messages over a bounded channel. The only user of the C functions in llm/shim.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "llm/shim/llm_shim.h"
#include "platform/runtime/runtime.h"

namespace harkwell::llm {

// One loaded model; destroys it when it ends. Move-only; one thread at a time (its owner
// serialises the calls).
class LlmHandle {
public:
    // Takes ownership of a model made by llm_create (or a stand-in in tests); never null.
    explicit LlmHandle(LlmModel* model) noexcept : model_(model) {}
    LlmHandle(LlmHandle&& other) noexcept : model_(std::exchange(other.model_, nullptr)) {}
    LlmHandle& operator=(LlmHandle&& other) noexcept;
    LlmHandle(const LlmHandle&) = delete;
    LlmHandle& operator=(const LlmHandle&) = delete;
    ~LlmHandle();

    LlmModel* model() const noexcept { return model_; }

private:
    LlmModel* model_;
};

// One message of a streamed reply.
struct LlmReply {
    enum class Kind { Text, Done, Error };
    Kind kind;
    std::string text;  // the piece (Text) or the error text (Error)

    static LlmReply Text(std::string piece) { return {Kind::Text, std::move(piece)}; }
    static LlmReply Done() { return {Kind::Done, {}}; }
    static LlmReply Error(std::string message) { return {Kind::Error, std::move(message)}; }
};

inline constexpr std::size_t kReplyChannelCapacity = 100;

// A handle, or the message of why none could be made.
using CreateLlmResult = std::variant<LlmHandle, std::string>;

CreateLlmResult create_llm(const std::filesystem::path& path);
void set_llm_config(LlmHandle& handle, std::string_view config_json);
bool load_llm(LlmHandle& handle);
void tune_llm(LlmHandle& handle);
void submit_llm_text(LlmHandle& handle, const std::optional<std::string>& text);

// Starts the reply on the runtime's blocking pool and returns its channel's receiving end. The
// caller keeps the model locked until it has received Done or Error, or the channel's end.
rt::Receiver<LlmReply> start_llm_stream(LlmHandle& handle, std::string_view prompt);

std::optional<LlmContextRecord> read_llm_context(LlmHandle& handle);
std::string read_generated_text(LlmHandle& handle);
uint64_t llm_history_count(LlmHandle& handle);
void reset_llm(LlmHandle& handle);
bool llm_is_stopped(LlmHandle& handle);
bool llm_reuses_kv(LlmHandle& handle);

// The prompt's size in the model's tokens as a new conversation's first message (see
// llm_count_prompt_tokens); nullopt when it cannot be tokenized.
std::optional<std::size_t> count_prompt_tokens(LlmHandle& handle, std::string_view text);

// Prompt sizes counted apart from the model: usable on any thread without the model's lock,
// and after the model is destroyed. Null when the model cannot count.
using TokenCounter = std::shared_ptr<const LlmTokenCounter>;
TokenCounter new_token_counter(LlmHandle& handle);
std::optional<std::size_t> count_prompt_tokens(const TokenCounter& counter, std::string_view text);

struct LlmLimits {
    int context = 0;         // tokens the model holds: prompt and reply together
    int max_new_tokens = 0;  // most tokens of one reply
};
LlmLimits llm_limits(LlmHandle& handle);

// The body of one streamed reply, on a blocking thread (start_llm_stream runs it).
void stream_llm_reply(std::string prompt, LlmModel* model, rt::Sender<LlmReply> sender);
// The piece callback of stream_llm_reply; `user` is its rt::Sender<LlmReply>.
bool on_llm_text_piece(const char* bytes, std::size_t length, void* user);

}  // namespace harkwell::llm

#pragma once
// Our language-model engine: a decoder-only transformer in ONNX format run on ONNX Runtime with a
// key-value cache, a tokenizer.json tokenizer and a chat template. A model folder holds
// config.json (see LlmConfig), the ONNX model file and the tokenizer file.
//
// A reply is started by response(), which formats the prompt, runs it through the model
// (prefill) and picks the first token; generate(1) then adds one token at a time to the
// context's generated text until stoped(). With reuse_kv the cache and positions carry over, so
// consecutive replies form one conversation until reset().
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace harkwell::engine {

// Counters of the current reply, kept by the model and read in place.
struct LlmContext {
    int prompt_len = 0;    // tokens run through the model to start the current reply
    int gen_seq_len = 0;   // tokens the current reply has so far
    int all_seq_len = 0;   // tokens the model holds in its cache
    int64_t load_us = 0;   // the last load()
    int64_t tune_us = 0;   // the last tuning()
    int64_t tokenize_us = 0;  // turning the current prompt into tokens
    int64_t prefill_us = 0;   // running the current prompt
    int64_t decode_us = 0;    // running the current reply's tokens
    int64_t sample_us = 0;    // choosing the current reply's tokens
    int current_token = -1;   // the last token chosen
    std::string generate_str;  // the current reply's bytes (UTF-8; a step may end inside a character)
};

enum class TuneType : int {
    IntraOpThreads = 0,  // candidates are thread counts for the model's operators
};

// The virtual operations keep this order (destructor, load, ..., add_stop_text ninth): stand-ins
// for tests override them, and callers reach them in this order.
class Llm {
public:
    // From a config.json file, or a model folder (its config.json; a folder without one uses
    // the default settings). Returns null when the path does not exist; throws
    // std::exception for a config file that cannot be read.
    static Llm* createLLM(const std::string& config_path);
    static void destroy(Llm* llm) noexcept;

    Llm(const Llm&) = delete;
    Llm& operator=(const Llm&) = delete;

    virtual ~Llm();
    // Opens the model and the tokenizer. False (or an exception) means the model cannot be used.
    virtual bool load();
    // Starts a reply to `prompt`. max_new_tokens 0: only prefill, the reply then comes from
    // generate(); above 0: generates up to that many tokens now, writing their text to `os`
    // (if any) and `end_with` after them; below 0: the same up to the configured limit.
    virtual void response(const std::string& prompt, std::ostream* os = nullptr, const char* end_with = nullptr,
                          int max_new_tokens = -1);
    // Adds up to `count` tokens to the current reply (fewer once it stops); returns how many.
    virtual int generate(int count);
    // True once the current reply has ended (end token, stop text, token limit or context
    // limit), and when there is no reply.
    virtual bool stoped() const noexcept;
    // Starts a new conversation: empties the cache and the reply counters.
    virtual void reset() noexcept;
    // Messages (prompts and replies) in the conversation the model holds.
    virtual std::size_t getCurrentHistory() const noexcept;
    // IntraOpThreads: times a short run at each thread count (capped at the hardware's) and
    // keeps the fastest; the result is remembered in tmp_path. Skipped when config.json fixes
    // "threads". Never throws: a failure keeps the current setting.
    virtual void tuning(TuneType type, std::vector<int> candidates) noexcept;
    // Adds a stop text: a reply also ends as soon as its text ends with it (the text stays in the
    // reply). Null or empty adds nothing; a text already known is not added twice. When `count`
    // is given it receives the number of stop texts. Returns whether the text was added.
    virtual bool add_stop_text(std::size_t* count, const char* text) noexcept;

    // Applies a JSON object of settings (the keys of config.json, e.g. tmp_path and reuse_kv);
    // false for text that is not such an object. Model and tokenizer keys count at load().
    bool set_config(const std::string& content) noexcept;
    bool reuse_kv() const noexcept;
    const LlmContext* getContext() const noexcept { return context_.get(); }
    // Tokens the model is fed for `prompt` as the first message of a new conversation (chat
    // template and system prompt included), counted with the model's own tokenizer. Throws
    // std::logic_error when the model is not loaded.
    std::size_t prompt_tokens(const std::string& prompt) const;
    // prompt_tokens apart from the model: it shares the tokenizer and copies the template's
    // settings, so it counts on any thread, alongside the model's other calls and after the
    // model is gone. Throws std::logic_error when the model is not loaded.
    std::function<std::size_t(std::string_view)> prompt_counter() const;
    // The settings a caller sizes its prompts by: the context holds prompt and reply together.
    int max_context() const noexcept;
    int max_new_tokens() const noexcept;

protected:
    struct Impl;
    // For stand-ins that replace the operations above (tests): no model behind them.
    Llm();
    explicit Llm(std::unique_ptr<Impl> impl);
    std::unique_ptr<LlmContext> context_;

private:
    void step();
    void finish_reply() noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace harkwell::engine

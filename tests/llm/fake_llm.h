/*
 * Lets a test drive code that expects an engine without loading a model. response() records the
 * prompt and rewinds the script, each generate() moves one piece into the context inherited from
 * engine::Llm, and stoped() turns true when the script is used up. The mutex guards only the two
 * gate flags, so the plain settings belong before the reply starts.
 */
#pragma once
// A stand-in engine model for tests: replays scripted pieces, counts calls, and can hold a
// reply at a gate until the test opens it.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "llm/shim/llm_shim.h"
#include "platform/llm_engine/llm.h"

namespace harkwell::testing {

class FakeLlm : public engine::Llm {
public:
    explicit FakeLlm(std::vector<std::string> pieces = {}) : pieces_(std::move(pieces)) {}

    // Goes through engine::Llm* first, so that the opaque handle holds the base's address, which a
    // cast back to engine::Llm* relies on.
    LlmModel* model() { return reinterpret_cast<LlmModel*>(static_cast<engine::Llm*>(this)); }
    engine::LlmContext* context() { return context_.get(); }
    // response() uses the context without a check, so it must not be called after this.
    void drop_context() { context_.reset(); }

    bool load() override { return load_result; }
    void response(const std::string& prompt, std::ostream*, const char*, int) override {
        prompts.push_back(prompt);
        next_ = 0;
        context_->generate_str.clear();
        context_->gen_seq_len = 0;
        if (hold_in_response) wait_at_gate();
    }
    int generate(int) override {
        // Calls count from 1, so throw_at_call = 0 never throws. The hook runs before the throw.
        const int call = ++generate_calls;
        if (on_generate) on_generate(call);
        if (throw_at_call == call) throw std::runtime_error("generation failed");
        if (next_ < pieces_.size()) {
            context_->generate_str += pieces_[next_++];
            ++context_->gen_seq_len;
        }
        return 1;
    }
    bool stoped() const noexcept override { return next_ >= pieces_.size(); }
    void reset() noexcept override { ++resets; }
    std::size_t getCurrentHistory() const noexcept override { return history_count; }

    // Makes the next response() wait until open_gate(); entered() tells that it is waiting.
    void open_gate() {
        std::lock_guard lock(mutex_);
        // The gate never closes again: opening it early is remembered, and later held replies pass
        // straight through.
        gate_open_ = true;
        cv_.notify_all();
    }
    void wait_until_entered() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return entered_; });
    }

    std::vector<std::string> prompts;
    std::atomic<int> generate_calls{0};
    int throw_at_call = 0;
    bool load_result = true;
    bool hold_in_response = false;
    std::size_t history_count = 0;
    std::function<void(int)> on_generate;
    std::atomic<int> resets{0};

private:
    void wait_at_gate() {
        std::unique_lock lock(mutex_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return gate_open_; });
    }

    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool gate_open_ = false;
};

}  // namespace harkwell::testing

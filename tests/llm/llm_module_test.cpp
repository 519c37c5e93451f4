// The language-model commands over the shared state: texts, console lines, events, history and
// the model lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "src/llm_module/llm_state.h"
#include "tests/llm/fake_llm.h"

namespace fs = std::filesystem;
using namespace harkwell::llm;
using harkwell::rt::Runtime;
using harkwell::testing::FakeLlm;
using json = nlohmann::ordered_json;

namespace {

// Runs the language-model commands to completion against one shared LlmState and checks what each
// leaves behind: the returned text, the console lines, the events, the history and the turn count.
// The fixture gives each test a fresh state in its own working folder, and a recording sink
// gathers events into a log that the tests empty between steps. Some tests load the small model
// from the fixtures folder, which HARKWELL_FIXTURES must name; others put a scripted fake straight
// into the model slot, so that the pieces of a reply are known. Commands that must overlap are
// submitted to the runtime or a second thread instead of being waited for at once.
fs::path fixture(const char* name) { return fs::path(std::getenv("HARKWELL_FIXTURES")) / "llm" / name; }

// The fixture model's answers to the first and to a following message. Receiving kLater for a
// second message is how the tests see that the conversation was carried on inside the model.
const std::string kFirst = "Hello from the tiny caf\xc3\xa9 model.";
const std::string kLater = "Still here, same conversation.";

// Events and other happenings, in the order they occurred.
struct Log {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> entries;
    void add(std::string what, std::string detail = {}) {
        std::lock_guard lock(mutex);
        entries.emplace_back(std::move(what), std::move(detail));
    }
    // Empties the log under the same lock, so each call returns just the entries added since the
    // previous one. Tests that count events rely on this to leave out earlier replies.
    std::vector<std::pair<std::string, std::string>> take() {
        std::lock_guard lock(mutex);
        return std::exchange(entries, {});
    }
};

// Keeps a reference, so the log must outlive the sink and whatever task still holds it.
struct RecordingSink : EventSink {
    explicit RecordingSink(Log& log) : log(log) {}
    void emit(std::string_view event, std::string payload) override { log.add(std::string(event), std::move(payload)); }
    Log& log;
};

// Blocks the calling thread until the task is finished. A test that needs two commands in flight
// has to use submit or another thread for one of them.
template <class T>
T run(harkwell::rt::Task<T> task) {
    return Runtime::global().block_on(std::move(task));
}

// A successful value is JSON text, so the string has to be decoded from it. On failure the value
// is not parsed: the expectation records it and an empty string goes back, which lets the test
// carry on.
std::string ok_text(const CommandResult& r) {
    EXPECT_TRUE(r.ok) << r.value;
    return r.ok ? json::parse(r.value).get<std::string>() : std::string();
}

// The counterpart of ok_text: an error value is plain text, not JSON, and is returned as it
// stands.
std::string failure(const CommandResult& r) {
    EXPECT_FALSE(r.ok) << r.value;
    return r.ok ? std::string() : r.value;
}

std::vector<std::string> full_history(const LlmState& state) {
    return json::parse(run(llm_get_full_history(state)).value).get<std::vector<std::string>>();
}

// The coroutine receives the state as a parameter, which its frame keeps for as long as it runs.
// The copy still reads the real counter, because the members are reached through pointers.
uint64_t turns(const LlmState& state) {
    return run([](LlmState s) -> harkwell::rt::Task<uint64_t> { co_return *co_await s.turn_count->lock(); }(state));
}

// Members are destroyed in reverse order, so the sink, declared last, goes before the log it
// refers to.
class LlmCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's folders.
        work = fs::temp_directory_path() / ("harkwell_llm_module_" + std::to_string(::getpid()));
        fs::create_directories(work);
        // Working inside the scratch folder makes a stray file written to a relative path show up
        // there, which the lifecycle test looks for.
        fs::current_path(work);
        state = new_llm_state(work / "cache");
    }
    void TearDown() override {
        // Steps out of the scratch folder before deleting it, so the process is not left with a
        // current folder that no longer exists.
        fs::current_path(fs::temp_directory_path());
        fs::remove_all(work);
    }
    fs::path work;
    LlmState state = new_llm_state();
    Log log;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(log);
};

}  // namespace

TEST_F(LlmCommands, LifecycleTextsAndConsoleLines) {
    const std::string dir = fixture("qwen").string();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(failure(run(llm_stop(state))), "LLM not initialized");
    EXPECT_EQ(failure(run(llm_reset(state))), "LLM not initialized");
    EXPECT_EQ(failure(run(llm_get_stats(state))), "LLM not initialized");
    // Destroying with nothing loaded counts as success, unlike stop, reset and stats, which fail
    // without a model.
    EXPECT_EQ(ok_text(run(llm_destroy(state))), "No model loaded, operation skipped");
    EXPECT_EQ(ok_text(run(llm_initialize(state, dir))), "Model loaded successfully");
    // The path does not exist, yet the call succeeds: with a model in the slot the new path is not
    // looked at.
    EXPECT_EQ(ok_text(run(llm_initialize(state, "/does/not/matter"))), "Model already loaded");
    EXPECT_EQ(ok_text(run(llm_stop(state))), "Generation halted");
    EXPECT_EQ(ok_text(run(llm_reset(state))), "Conversation history cleared");
    EXPECT_EQ(ok_text(run(llm_destroy(state))), "LLM model unloaded successfully");
    // The full output is compared, so it also pins which commands stay silent: the three failures
    // at the start and the successful stop print nothing to standard output.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "ℹ️  No LLM model loaded, nothing to destroy\n"
              "✓ Model loaded from " + dir + "\n"
              "⚠️  Model already loaded, skipping initialization\n"
              "✓ Conversation history cleared and model reset\n"
              "🗑️ Destroying LLM model and freeing memory...\n"
              "✅ LLM model destroyed and memory freed\n");
    // The tuning file goes to the state's cache folder, nothing into the current folder.
    EXPECT_TRUE(fs::is_regular_file(work / "cache" / "llm_tuning.json"));
    EXPECT_FALSE(fs::exists(work / "tmp"));
    EXPECT_TRUE(log.take().empty());
}

TEST_F(LlmCommands, FailedLoadLeavesTheSlotEmptyAndTheNextInitializeTriesAfresh) {
    fs::create_directories(work / "broken");
    // The config is readable but names a model file that is absent, so this attempt fails while
    // loading. The missing folder below fails earlier, with a different text.
    std::ofstream(work / "broken" / "config.json") << R"({"model": "absent.onnx"})";
    EXPECT_EQ(failure(run(llm_initialize(state, (work / "broken").string()))), "Failed to load model");
    const std::string missing = (work / "missing").string();
    EXPECT_EQ(failure(run(llm_initialize(state, missing))),
              "Config file not found: '" + missing + "'. If passing a folder, ensure it contains 'config.json'");
    // Neither failure may leave a half-made model in the slot; otherwise this stop would succeed
    // and the next initialize would answer "Model already loaded".
    EXPECT_EQ(failure(run(llm_stop(state))), "LLM not initialized");
    EXPECT_EQ(ok_text(run(llm_initialize(state, fixture("qwen").string()))), "Model loaded successfully");
}

TEST_F(LlmCommands, ChatStreamsEventsKeepsHistoryAndCarriesTheConversation) {
    ASSERT_TRUE(run(llm_initialize(state, fixture("qwen").string())).ok);
    auto answer = run(llm_chat(state, sink, "Summarize the meeting"));
    ASSERT_TRUE(answer.ok) << answer.value;
    // The command's own value is a JSON null; the reply's text travels only in the events.
    EXPECT_EQ(answer.value, "null");

    auto events = log.take();
    // One event per piece; the first byte of "é" waits (an empty event) and goes out with the
    // second, so every event carries whole characters and none is lost.
    ASSERT_EQ(events.size(), 10u);
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(events[i].first, "llm-chunk");
        auto payload = json::parse(events[i].second);
        // A size of one pins the payload to the single key "text".
        ASSERT_EQ(payload.size(), 1u);
        chunks.push_back(payload.at("text"));
    }
    EXPECT_EQ(chunks,
              (std::vector<std::string>{"Hello", " from", " the", " tiny", " caf", "", "\xc3\xa9", " model", "."}));
    EXPECT_EQ(events[9].first, "llm-complete");
    auto stats = json::parse(events[9].second);
    std::vector<std::string> keys;
    for (const auto& [key, value] : stats.items()) keys.push_back(key);
    // The json alias is the ordered variant, which keeps keys as they were written, so this
    // comparison checks their order as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"tok_per_sec", "tokens_generated", "ttft", "prompt_len", "gen_seq_len",
                                              "all_seq_len", "history", "prefill_ms", "decode_ms", "sample_ms"}));
    EXPECT_EQ(stats["tokens_generated"], 9);
    EXPECT_EQ(stats["gen_seq_len"], 9);
    // For the first message the whole sequence is the prompt plus the nine generated tokens, with
    // nothing carried over from before.
    EXPECT_EQ(stats["all_seq_len"].get<int>(), stats["prompt_len"].get<int>() + 9);
    // One exchange makes two entries, the user's and the assistant's; after the second exchange
    // the model's stats below report four.
    EXPECT_EQ(stats["history"], 2);
    EXPECT_GT(stats["ttft"].get<double>(), 0.0);
    EXPECT_GT(stats["tok_per_sec"].get<double>(), 0.0);
    EXPECT_GT(stats["prefill_ms"].get<double>(), 0.0);

    // The second message continues the same conversation inside the model.
    ASSERT_TRUE(run(llm_chat(state, sink, "Anything else?")).ok);
    std::string second;
    for (const auto& [event, payload] : log.take())
        if (event == "llm-chunk") second += json::parse(payload)["text"].get<std::string>();
    EXPECT_EQ(second, kLater);
    EXPECT_EQ(full_history(state),
              (std::vector<std::string>{"User: Summarize the meeting", "Assistant: " + kFirst, "User: Anything else?",
                                        "Assistant: " + kLater}));

    auto model_stats = json::parse(run(llm_get_stats(state)).value);
    std::vector<std::string> stat_keys;
    for (const auto& [key, value] : model_stats.items()) stat_keys.push_back(key);
    EXPECT_EQ(stat_keys, (std::vector<std::string>{"kv_cache_reuse", "prompt_len", "gen_seq_len", "all_seq_len",
                                                   "prefill_ms", "decode_ms", "sample_ms", "current_token",
                                                   "history_length", "generation_stopped"}));
    EXPECT_EQ(model_stats["kv_cache_reuse"], true);
    EXPECT_EQ(model_stats["generation_stopped"], true);
    EXPECT_EQ(model_stats["history_length"], 4);

    // Both messages were counted. Unloading a model then clears the history and sets the counter
    // back to zero, whereas a destroy with nothing loaded keeps the history, as ChatFailures
    // shows.
    EXPECT_EQ(turns(state), 2u);
    EXPECT_EQ(ok_text(run(llm_destroy(state))), "LLM model unloaded successfully");
    EXPECT_TRUE(full_history(state).empty());
    EXPECT_EQ(turns(state), 0u);
}

TEST_F(LlmCommands, CountTokensAnswersPromptSizesAndTheModelsLimits) {
    EXPECT_EQ(failure(run(llm_count_tokens(state, {"hi"}))), "LLM not initialized");
    ASSERT_TRUE(run(llm_initialize(state, fixture("qwen").string())).ok);
    const std::string zero("a\0b", 3);  // counted as given, never cut at the zero byte
    auto counted = run(llm_count_tokens(state, {"", "Summarize the meeting", zero, std::string(2000, 'x')}));
    ASSERT_TRUE(counted.ok) << counted.value;
    const auto answer = json::parse(counted.value);
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"tokens", "context", "max_new_tokens"}));
    EXPECT_EQ(answer["context"], 4096);
    EXPECT_EQ(answer["max_new_tokens"], 512);
    // Counts come back in the order of the texts. They are compared with each other and not with
    // fixed numbers, so the checks hold without spelling out how the tokenizer splits each text.
    const auto tokens = answer["tokens"].get<std::vector<int>>();
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_LT(tokens[0], tokens[1]);
    EXPECT_GT(tokens[2], tokens[0]);
    EXPECT_GT(tokens[3], tokens[1]);
    // An empty list is a valid request and gives an empty array, not an error.
    EXPECT_EQ(json::parse(run(llm_count_tokens(state, {})).value)["tokens"], json::array());

    // The count is what the first message of a conversation is fed: the reply's prompt_len.
    ASSERT_TRUE(run(llm_chat(state, sink, "Summarize the meeting")).ok);
    auto events = log.take();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, "llm-complete");
    EXPECT_EQ(json::parse(events.back().second)["prompt_len"], tokens[1]);
    // Counting leaves the conversation alone: the next message still continues it.
    ASSERT_TRUE(run(llm_count_tokens(state, {"x"})).ok);
    ASSERT_TRUE(run(llm_chat(state, sink, "Anything else?")).ok);
    std::string second;
    for (const auto& [event, payload] : log.take())
        if (event == "llm-chunk") second += json::parse(payload)["text"].get<std::string>();
    EXPECT_EQ(second, kLater);
}

// A text far beyond the context is answered from its first part, which alone is over the
// context; the rest is never read. Texts up to that length are counted whole.
TEST_F(LlmCommands, CountTokensAnswersATextFarBeyondTheContextFromItsFirstPart) {
    ASSERT_TRUE(run(llm_initialize(state, fixture("qwen").string())).ok);
    // The bound is in bytes: the context size times kFarBytesPerToken. A text of exactly this
    // length is still counted whole.
    const std::size_t far = 4096 * kFarBytesPerToken;  // the fixture's context
    std::string text;
    while (text.size() < 4 * far) text += "the meeting went on about the budget and the plan ";
    const std::string first = text.substr(0, far);
    // One byte past the bound is the smallest text that takes the shortened path. Its first part
    // is the same bytes as `first`, so the two counts must be equal.
    std::string just_over = first + "x";  // over the bound, counted from its first part too
    auto counted = run(llm_count_tokens(state, {first, text, just_over, "short"}));
    ASSERT_TRUE(counted.ok) << counted.value;
    const auto tokens = json::parse(counted.value)["tokens"].get<std::vector<std::size_t>>();
    ASSERT_EQ(tokens.size(), 4u);
    // The count of the first part must itself exceed the context, or a far too long text could be
    // reported as one that fits.
    EXPECT_GT(tokens[0], 4096u);
    EXPECT_EQ(tokens[1], tokens[0]);
    EXPECT_EQ(tokens[2], tokens[0]);
    EXPECT_LT(tokens[3], 100u);
}

// Counting needs the tokenizer only: the model's other commands answer while a count runs.
TEST_F(LlmCommands, TheModelAnswersWhileACountRuns) {
    ASSERT_TRUE(run(llm_initialize(state, fixture("qwen").string())).ok);
    // `entered` tells the test that the count has reached the hook, and `release` lets it go on. A
    // promise can be set only once, so the hook must run once for this single text.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> held_to_the_end{false};  // the guard ran out: the count held the model
    // The hook is set before the counting thread starts, so that thread sees it without further
    // locking.
    before_counting_for_tests = [&] {
        entered.set_value();
        // The wait is bounded: if the stats call needed something the count holds, neither could
        // move on. After 60 seconds the hook gives up and sets the flag, and the test fails
        // instead of hanging.
        if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) held_to_the_end = true;
    };
    std::future<CommandResult> counting =
        std::async(std::launch::async, [&] { return run(llm_count_tokens(state, {"Summarize the meeting"})); });
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Has to finish before release is set; asking afterwards would prove nothing, since the count
    // could already be over.
    const CommandResult stats = run(llm_get_stats(state));
    release.set_value();
    const CommandResult counted = counting.get();
    // The hook refers to local variables of this test, so it must be cleared before they go out of
    // scope, and only after the count has ended.
    before_counting_for_tests = nullptr;
    EXPECT_TRUE(stats.ok) << stats.value;
    EXPECT_TRUE(counted.ok) << counted.value;
    EXPECT_FALSE(held_to_the_end) << "llm_get_stats waited for the count";
    // A model destroyed while a count runs leaves the count whole.
    before_counting_for_tests = [&, destroyed = std::make_shared<bool>(false)] {
        // Destroys the model from within the count itself, which would block if the count held the
        // model's lock. The shared flag survives copies of the closure and keeps a repeated call
        // of the hook from destroying again.
        if (!*destroyed) *destroyed = run(llm_destroy(state)).ok;
    };
    const CommandResult after = run(llm_count_tokens(state, {"Summarize the meeting"}));
    before_counting_for_tests = nullptr;
    EXPECT_TRUE(after.ok) << after.value;
}

TEST_F(LlmCommands, ChatFailures) {
    // No model: the user line stays, nothing is sent, the turn is not counted.
    EXPECT_EQ(failure(run(llm_chat(state, sink, "hello"))), "LLM not initialized");
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(full_history(state), std::vector<std::string>{"User: hello"});
    EXPECT_EQ(turns(state), 0u);
    // With nothing loaded, reset and destroy keep the history.
    EXPECT_FALSE(run(llm_reset(state)).ok);
    EXPECT_TRUE(run(llm_destroy(state)).ok);
    EXPECT_EQ(full_history(state).size(), 1u);

    // A zero byte: one llm-error with the raw text, a counted turn, no assistant line.
    ASSERT_TRUE(run(llm_initialize(state, fixture("qwen").string())).ok);
    const std::string error = "Invalid prompt: nul byte found in provided data at position: 3";
    // The length of 7 is given because a plain literal would end at the zero byte. That byte has
    // index 3, the position named in the error. The returned text carries the "Generation error: "
    // prefix, while the event holds the error alone.
    EXPECT_EQ(failure(run(llm_chat(state, sink, std::string("abc\0def", 7)))), "Generation error: " + error);
    auto events = log.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "llm-error");
    EXPECT_EQ(json::parse(events[0].second), error);
    EXPECT_EQ(turns(state), 1u);
    // The user line is stored whole, zero byte included: 6 characters of "User: " and 7 of message
    // make 13.
    EXPECT_EQ(full_history(state).back(), std::string("User: abc\0def", 13));
}

TEST_F(LlmCommands, MilestoneEveryFifthTurnSinceReset) {
    // The handle built in the model slot takes over the fake, so the test keeps a plain pointer
    // and never deletes it.
    auto* fake = new FakeLlm({"ok"});
    run([](LlmState s, FakeLlm* f) -> harkwell::rt::Task<void> {
        (co_await s.model->lock())->emplace(f->model());
    }(state, fake));
    // One turn before the reset makes a counter that is not cleared visible: the milestone would
    // then appear on the fourth turn of the loop, 1 + 4 = 5, instead of the fifth.
    ASSERT_TRUE(run(llm_chat(state, sink, "before reset")).ok);
    ASSERT_TRUE(run(llm_reset(state)).ok);
    std::vector<std::string> printed;
    // The sixth turn shows that the line belongs to the fifth alone and is not repeated
    // afterwards.
    for (int turn = 1; turn <= 6; ++turn) {
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(run(llm_chat(state, sink, "again")).ok);
        printed.push_back(::testing::internal::GetCapturedStdout());
    }
    EXPECT_EQ(printed, (std::vector<std::string>{"", "", "", "", "💭 Milestone: 5 conversation turns completed\n", ""}));
}

TEST_F(LlmCommands, ReplyWithoutTextStillCompletes) {
    auto* fake = new FakeLlm();
    run([](LlmState s, FakeLlm* f) -> harkwell::rt::Task<void> {
        (co_await s.model->lock())->emplace(f->model());
    }(state, fake));
    ASSERT_TRUE(run(llm_chat(state, sink, "hi")).ok);
    auto events = log.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "llm-complete");
    // With no piece there is no first token to time, so ttft stays at zero. The empty reply still
    // adds its assistant line to the history.
    EXPECT_EQ(json::parse(events[0].second)["ttft"], 0.0);
    EXPECT_EQ(full_history(state).back(), "Assistant: ");
}

TEST_F(LlmCommands, HistorySummaryShortensTheLastLine) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        // Counts the lines of the history, not the characters of the last one.
        int length;
        std::string last;
    };
    const std::string e_acute = "\xc3\xa9";
    // Each "é" takes two bytes, so 101 of them are 202 bytes. Cutting after 100 characters keeps
    // 200 bytes; a cut after 100 bytes would keep only 50 characters.
    std::string hundred_one_e;
    for (int i = 0; i < 101; ++i) hundred_one_e += e_acute;
    const std::vector<Case> cases = {
        {"empty", {}, 0, "No history yet"},
        {"exactly 100 characters", {"x", std::string(100, 'a')}, 2, std::string(100, 'a')},
        {"150 characters", {std::string(150, 'b')}, 1, std::string(100, 'b') + "..."},
        {"characters, not bytes", {hundred_one_e}, 1, hundred_one_e.substr(0, 200) + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the history directly, without a chat or a model, which also shows that the
        // summary needs neither.
        run([](LlmState s, std::vector<std::string> lines) -> harkwell::rt::Task<void> {
            *co_await s.history->lock() = std::move(lines);
        }(state, c.lines));
        auto answer = json::parse(run(llm_get_history(state)).value);
        EXPECT_EQ(answer.dump(), json({{"history_length", c.length}, {"last_generated", c.last}}).dump());
    }
}

TEST_F(LlmCommands, ReplyHoldsTheModelButNotTheHistory) {
    auto* fake = new FakeLlm({"a", "b"});
    // Makes the fake stop inside its reply until open_gate, so the checks in between run while the
    // reply is certainly unfinished.
    fake->hold_in_response = true;
    run([](LlmState s, FakeLlm* f) -> harkwell::rt::Task<void> {
        (co_await s.model->lock())->emplace(f->model());
    }(state, fake));

    // Submitted and not run, because this thread must go on to query the state and later open the
    // gate.
    auto chat = Runtime::global().submit(llm_chat(state, sink, "question"));
    fake->wait_until_entered();  // the reply is running and holds the model

    // The history readers answer during the reply and see its user line only.
    auto summary = json::parse(run(llm_get_history(state)).value);
    // The assistant line is added only once the reply has ended, so the user line is still the
    // last one.
    EXPECT_EQ(summary["last_generated"], "User: question");
    EXPECT_EQ(full_history(state), std::vector<std::string>{"User: question"});

    // The model commands wait for the reply.
    auto answered = [this](harkwell::rt::Task<CommandResult> task, std::string name) {
        // The inner lambda is a temporary that may be gone before the coroutine continues, so the
        // task, the log and the name are passed as parameters, which the coroutine frame holds,
        // instead of being captured. The entry is added after the awaited result, so the log shows
        // when each command was answered.
        return Runtime::global().submit([](harkwell::rt::Task<CommandResult> t, Log& log,
                                           std::string n) -> harkwell::rt::Task<CommandResult> {
            auto result = co_await std::move(t);
            log.add(n);
            co_return result;
        }(std::move(task), log, std::move(name)));
    };
    auto stop = answered(llm_stop(state), "stop answered");
    auto stats = answered(llm_get_stats(state), "stats answered");
    // Opened only after both commands are submitted; their entries must still come after the
    // reply's last event.
    fake->open_gate();
    EXPECT_TRUE(chat.get().ok);
    EXPECT_EQ(json::parse(stop.get().value), "Generation halted");
    EXPECT_TRUE(stats.get().ok);

    std::vector<std::string> order;
    for (const auto& [what, detail] : log.take()) order.push_back(what);
    // Two chunks, one completion and two answered commands.
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(order.begin(), order.begin() + 3)),
              (std::vector<std::string>{"llm-chunk", "llm-chunk", "llm-complete"}));
    // Compared as a set, since either waiting command may get the model first.
    EXPECT_EQ((std::set<std::string>(order.begin() + 3, order.end())),
              (std::set<std::string>{"stop answered", "stats answered"}));
}

TEST_F(LlmCommands, AReplyEndingInsideACharacterSendsOneEventPerPiece) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        // An unfinished character inside the reply gives an empty chunk and is joined with the
        // next piece. At the end of the reply no more bytes can come, so the leftover becomes one
        // replacement mark within the last piece's own event: "c\xe2\x82" reads as "c" and the
        // mark, not as two events.
        std::vector<std::string> chunks;  // as the page reads them
    };
    const std::string replacement = "\xef\xbf\xbd";
    const std::vector<Case> cases = {
        {"last piece ends inside a character", {"ab", "c\xe2\x82"}, {"ab", "c" + replacement}},
        {"last piece is only part of a character", {"ab", "\xe2"}, {"ab", replacement}},
        {"a character split over the last two pieces", {"a", "\xe2\x82", "\xac"}, {"a", "", "\xe2\x82\xac"}},
        {"whole characters", {"a", "\xc3\xa9"}, {"a", "\xc3\xa9"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* fake = new FakeLlm(c.pieces);
        run([](LlmState s, FakeLlm* f) -> harkwell::rt::Task<void> {
            (co_await s.model->lock())->emplace(f->model());
        }(state, fake));
        ASSERT_TRUE(run(llm_chat(state, sink, "hi")).ok);
        std::vector<std::string> chunks;
        std::string last;
        for (const auto& [event, payload] : log.take()) {
            last = event;
            if (event == "llm-chunk") chunks.push_back(json::parse(payload)["text"].get<std::string>());
        }
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(last, "llm-complete");
        // Empties the slot so that each case starts without the previous fake.
        run([](LlmState s) -> harkwell::rt::Task<void> { (co_await s.model->lock())->reset(); }(state));
    }
}

TEST_F(LlmCommands, APromptLongerThanTheContextFailsNamingBothSizes) {
    // The context comes from the settings, or else from the model's own maximum.
    struct Case {
        const char* name;
        json settings;          // config.json, or the settings file when `settings_file` is set
        const char* settings_file;
        json beside;            // a Hugging Face config.json beside that file (null: none)
    };
    json plain = json::parse(std::ifstream(fixture("qwen") / "config.json"));
    json unlimited = plain;
    // Without max_context the limit has to come from elsewhere: the model's own maximum or, at the
    // end of the test, the default.
    unlimited.erase("max_context");
    json limited = plain;
    limited["max_context"] = 64;
    json hf_in_place = unlimited;
    hf_in_place["max_position_embeddings"] = 64;
    const std::vector<Case> cases = {
        {"max_context in config.json", limited, nullptr, nullptr},
        {"max_position_embeddings in config.json", hf_in_place, nullptr, nullptr},
        {"max_position_embeddings of config.json beside the settings", unlimited, "harkwell.json",
         json{{"model_type", "qwen2"}, {"max_position_embeddings", 64}}},
    };
    std::string long_prompt;
    // A hundred words are well over 64 tokens yet under 4096, so the same prompt is refused in
    // each case and accepted in the final check.
    for (int i = 0; i < 100; ++i) long_prompt += "word ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = work / "model";
        // A fresh folder for each case, so no settings file from an earlier one can supply a
        // limit.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* f : {"model.onnx", "tokenizer.json"}) fs::copy_file(fixture("qwen") / f, dir / f);
        std::string given = dir.string();
        // Here the command is given the settings file itself, and config.json beside it holds only
        // the model's own description.
        if (c.settings_file) {
            std::ofstream(dir / c.settings_file) << c.settings.dump();
            std::ofstream(dir / "config.json") << c.beside.dump();
            given = (dir / c.settings_file).string();
        } else {
            std::ofstream(dir / "config.json") << c.settings.dump();
        }
        ASSERT_TRUE(run(llm_initialize(state, given)).ok);
        ASSERT_TRUE(run(llm_chat(state, sink, "hi")).ok) << "a short prompt fits";
        // Drops the short reply's events, so the single event counted below belongs to the long
        // prompt.
        log.take();

        const std::string error = failure(run(llm_chat(state, sink, long_prompt)));
        // Only the limit is pinned; the prompt's own size depends on the tokenizer.
        EXPECT_THAT(error, ::testing::AllOf(::testing::StartsWith("Generation error: prompt of "),
                                            ::testing::EndsWith(" tokens does not fit the context of 64 tokens")));
        auto events = log.take();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, "llm-error");
        EXPECT_EQ("Generation error: " + json::parse(events[0].second).get<std::string>(), error);
        EXPECT_EQ(full_history(state).back(), "User: " + long_prompt) << "no empty reply is kept";
        // Without unloading, the next case's initialize would keep this model and its limit.
        ASSERT_TRUE(run(llm_destroy(state)).ok);
    }
    // Without any of them the default of 4096 tokens holds: the same prompt fits.
    std::ofstream(work / "model" / "config.json") << unlimited.dump();
    // The last case left its limit in config.json, overwritten just above, and its settings in
    // this file. Both must go for the default to apply.
    fs::remove(work / "model" / "harkwell.json");
    ASSERT_TRUE(run(llm_initialize(state, (work / "model").string())).ok);
    const auto fits = run(llm_chat(state, sink, long_prompt));
    EXPECT_TRUE(fits.ok) << fits.value;
}

// The C functions over the engine: the piece loop, the failure values and the copied context.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "llm/shim/llm_shim.h"
#include "tests/llm/fake_llm.h"

namespace fs = std::filesystem;
using harkwell::testing::FakeLlm;

namespace {

// Checks the C functions that wrap the engine, both against a scripted fake and against the real
// engine with the fixture model. The streaming tests pass a callback that gathers pieces into a
// Collector and can refuse one, then compare the returned count, the delivered pieces and the
// number of generation steps. The other tests cover null arguments, copying of the context and
// text, and a model's life from creation through configuration and loading to destruction.
fs::path fixture(const char* name) { return fs::path(std::getenv("HARKWELL_FIXTURES")) / "llm" / name; }

struct Collector {
    std::vector<std::string> pieces;
    int refuse_at = 0;  // 1-based piece number the callback refuses; 0: never
};

// Decides before storing: with refuse_at 3 and two pieces kept, 2 + 1 equals 3, so the third is
// turned down and not recorded. The bytes are copied by length, since a piece may be any part of a
// character.
bool collect(const char* bytes, size_t len, void* user) {
    auto* c = static_cast<Collector*>(user);
    if (c->refuse_at == static_cast<int>(c->pieces.size()) + 1) return false;
    c->pieces.emplace_back(bytes, len);
    return true;
}

struct LoopCase {
    const char* name;
    std::vector<std::string> script;  // what each generate(1) adds
    int refuse_at;
    bool with_callback;
    // The 1-based generation call that throws; 0 means none does.
    int throw_at_call;
    int64_t count;
    std::vector<std::string> delivered;
    // Can differ from the count: a refused or empty step has run but is not counted. Refusing the
    // third piece gives a count of 2 after 3 calls.
    int generate_calls;
};

}  // namespace

TEST(ShimChatStream, LoopRules) {
    const std::vector<LoopCase> cases = {
        {"every piece delivered", {"He", "llo", "!"}, 0, true, 0, 3, {"He", "llo", "!"}, 3},
        {"a step adding nothing delivers nothing", {"He", "", "llo"}, 0, true, 0, 2, {"He", "llo"}, 3},
        {"refusing the third piece ends with two", {"a", "b", "c", "d", "e"}, 3, true, 0, 2, {"a", "b"}, 3},
        {"reply over before the first step", {}, 0, true, 0, 0, {}, 0},
        {"no callback counts steps that added text", {"a", "", "b", "c"}, 0, false, 0, 3, {}, 4},
        {"a failure inside generation gives 0", {"a", "b", "c"}, 0, true, 3, 0, {"a", "b"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlm fake(c.script);
        fake.throw_at_call = c.throw_at_call;
        Collector out{{}, c.refuse_at};
        const int64_t count = llm_chat_stream(fake.model(), "prompt", c.with_callback ? &collect : nullptr, &out);
        EXPECT_EQ(count, c.count);
        // On a failure the count is 0 although two pieces were already delivered, so a caller
        // cannot take 0 to mean that the callback was never called.
        EXPECT_EQ(out.pieces, c.delivered);
        EXPECT_EQ(fake.generate_calls, c.generate_calls);
        ASSERT_EQ(fake.prompts, std::vector<std::string>{"prompt"});
    }
}

TEST(ShimChatStream, NullModelOrPromptTouchesNothing) {
    FakeLlm fake({"a"});
    Collector out;
    EXPECT_EQ(llm_chat_stream(nullptr, "prompt", &collect, &out), 0);
    EXPECT_EQ(llm_chat_stream(fake.model(), nullptr, &collect, &out), 0);
    EXPECT_TRUE(out.pieces.empty());
    // The arguments are checked before the prompt reaches the model, so the fake has recorded
    // none.
    EXPECT_TRUE(fake.prompts.empty());
}

TEST(ShimFailureValues, NullArgumentsAndMissingContext) {
    EXPECT_EQ(llm_create(nullptr), nullptr);
    EXPECT_FALSE(llm_load(nullptr));
    // Destroying or freeing null must simply return, so callers can clean up after a failed create
    // without a check.
    llm_destroy_model(nullptr);
    llm_free_string(nullptr);
    EXPECT_EQ(llm_get_generated_text(nullptr), nullptr);
    LlmContextRecord record{};
    EXPECT_EQ(llm_get_context(nullptr, &record), 0);

    FakeLlm fake;
    EXPECT_EQ(llm_get_context(fake.model(), nullptr), 0);
    // A model may exist without a context; the copy then reports 0 and the text is null, just as
    // for a null model.
    fake.drop_context();
    EXPECT_EQ(llm_get_context(fake.model(), &record), 0);
    EXPECT_EQ(llm_get_generated_text(fake.model()), nullptr);

    FakeLlm failing;
    failing.load_result = false;
    EXPECT_FALSE(llm_load(failing.model()));
}

TEST(ShimContext, CopiesEveryFieldToItsPlace) {
    FakeLlm fake;
    auto& c = *fake.context();
    // Each field gets a different value, so two swapped fields in the copy would show.
    c.prompt_len = 11;
    c.gen_seq_len = 12;
    c.all_seq_len = 13;
    c.load_us = 21;
    c.tune_us = 22;
    c.tokenize_us = 23;
    c.prefill_us = 24;
    c.decode_us = 25;
    c.sample_us = 26;
    c.current_token = 31;
    LlmContextRecord r{};
    ASSERT_EQ(llm_get_context(fake.model(), &r), 1);
    EXPECT_EQ((std::vector<int64_t>{r.prompt_len, r.gen_seq_len, r.all_seq_len, r.load_us, r.tune_us, r.tokenize_us,
                                    r.prefill_us, r.decode_us, r.sample_us, r.current_token}),
              (std::vector<int64_t>{11, 12, 13, 21, 22, 23, 24, 25, 26, 31}));
}

TEST(ShimGeneratedText, CopyEndsAtAnInnerZeroByte) {
    FakeLlm fake;
    fake.context()->generate_str = std::string("abc\0def", 7);
    // The copy belongs to the caller and goes back through llm_free_string. As a plain C string it
    // carries no length, so what follows the inner zero byte is lost to the reader.
    char* text = llm_get_generated_text(fake.model());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "abc");
    llm_free_string(text);
}

TEST(ShimWithEngine, CreateFailsForMissingPathOrBrokenConfig) {
    const fs::path dir = fs::temp_directory_path() / "harkwell_shim_broken";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << "{ not json";
    // A missing path and unreadable JSON both fail at creation, whereas an absent model file is
    // noticed only by llm_load. The model created in that case must still be destroyed.
    EXPECT_EQ(llm_create((dir / "missing").c_str()), nullptr);
    EXPECT_EQ(llm_create((dir / "config.json").c_str()), nullptr);

    // A readable config whose model file is absent: created, but it cannot load.
    std::ofstream(dir / "config.json", std::ios::trunc) << R"({"model": "absent.onnx"})";
    LlmModel* model = llm_create(dir.c_str());
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(llm_load(model));
    llm_destroy_model(model);
    fs::remove_all(dir);
}

TEST(ShimWithEngine, StreamsTheFixtureReplyByteExact) {
    LlmModel* model = llm_create((fixture("qwen") / "config.json").c_str());
    ASSERT_NE(model, nullptr);
    llm_set_config(model, R"({"tmp_path": "", "reuse_kv": true})");
    ASSERT_TRUE(llm_load(model));
    llm_tune(model);
    llm_submit_text(model, "</s>");
    EXPECT_TRUE(llm_get_reuse_kv(model));

    Collector out;
    // The returned count is of pieces, not characters: the split "é" counts twice. Pieces pass
    // through here as raw bytes, so the callback has to join them before reading them as UTF-8.
    EXPECT_EQ(llm_chat_stream(model, "Hi", &collect, &out), 9);
    // The two bytes of "é" arrive as two pieces; joining the pieces gives the text back.
    EXPECT_EQ(out.pieces, (std::vector<std::string>{"Hello", " from", " the", " tiny", " caf", "\xc3", "\xa9", " model",
                                                    "."}));
    EXPECT_TRUE(llm_get_stopped(model));
    EXPECT_EQ(llm_get_history_count(model), 2u);
    char* text = llm_get_generated_text(model);
    EXPECT_STREQ(text, "Hello from the tiny caf\xc3\xa9 model.");
    llm_free_string(text);

    llm_reset_model(model);
    // Reset clears the two entries of the exchange, and the model still has to be destroyed
    // afterwards.
    EXPECT_EQ(llm_get_history_count(model), 0u);
    llm_destroy_model(model);
}

TEST(ShimChatStream, TheLastErrorSaysWhyAStreamEndedEarly) {
    FakeLlm failing({"a", "b"});
    failing.throw_at_call = 2;
    // The count of 0 alone does not tell a failure from an empty reply; the error text does.
    EXPECT_EQ(llm_chat_stream(failing.model(), "prompt", nullptr, nullptr), 0);
    EXPECT_STREQ(llm_last_error(), "generation failed");
    FakeLlm fine({"a"});
    EXPECT_EQ(llm_chat_stream(fine.model(), "prompt", nullptr, nullptr), 1);
    // llm_last_error takes no model, so the failure of the first fake would still be visible here
    // if a new stream did not clear it.
    EXPECT_STREQ(llm_last_error(), "") << "each stream starts without an error";
}

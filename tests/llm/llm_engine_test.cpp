// The engine on the generated tiny model, whose replies are known: "Hello from the tiny café
// model." on a fresh conversation and "Still here, same conversation." on top of a kept cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/llm_engine/llm.h"
#include "platform/llm_engine/onnx_decoder.h"
#include "platform/llm_engine/sampler.h"
#include "tests/support/files.h"
#include "tests/support/planted.h"

namespace fs = std::filesystem;
using harkwell::engine::Llm;
using harkwell::engine::Sampler;
using harkwell::engine::SamplerSettings;

namespace {

// The two escaped bytes are é in UTF-8, so the reply is compared byte for byte.
const std::string kFirst = "Hello from the tiny caf\xc3\xa9 model.";
const std::string kLater = "Still here, same conversation.";

// HARKWELL_FIXTURES must be set, because the result of getenv goes into the path unchecked.
fs::path fixture(const char* name) { return fs::path(std::getenv("HARKWELL_FIXTURES")) / "llm" / name; }

using LlmPtr = std::unique_ptr<Llm, decltype(&Llm::destroy)>;

// Settings go in before load(), so the model is loaded with them. Each failure throws with its own
// message, which ends the calling test at once instead of letting it go on with a null or unloaded
// model.
LlmPtr open(const fs::path& path, const std::string& config = R"({"reuse_kv": true})") {
    LlmPtr llm(Llm::createLLM(path.string()), &Llm::destroy);
    if (!llm) throw std::runtime_error("no model at " + path.string());
    if (!llm->set_config(config)) throw std::runtime_error("config refused");
    if (!llm->load()) throw std::runtime_error("load failed");
    return llm;
}

// The count of 0 leaves the generating to the loop, one token a turn, until the end token, a stop
// text or a limit makes stoped() true. The returned text is this reply alone, not the whole
// conversation.
std::string reply(Llm& llm, const std::string& prompt) {
    llm.response(prompt, nullptr, nullptr, 0);
    while (!llm.stoped()) llm.generate(1);
    return llm.getContext()->generate_str;
}

// A copy of the fixture folder that a test may change.
fs::path scratch_copy(const std::string& name) {
    // The name is fixed, so what an aborted run left behind is removed first; otherwise the copy
    // would fail on files that exist. Callers use different names and delete the folder
    // themselves.
    const fs::path dir = fs::temp_directory_path() / ("harkwell_llm_" + name);
    fs::remove_all(dir);
    fs::copy(fixture("qwen"), dir);
    return dir;
}

}  // namespace

TEST(EngineReply, CountersFollowTheConversation) {
    auto llm = open(fixture("qwen"));
    EXPECT_TRUE(llm->stoped());  // no reply yet
    EXPECT_EQ(reply(*llm, "Summarize the meeting"), kFirst);
    // A copy, not a reference: the next reply changes the context, and these counts are compared
    // with it further down.
    const auto first = *llm->getContext();
    EXPECT_EQ(first.gen_seq_len, 9);
    EXPECT_GT(first.prompt_len, 20);
    // Every reply token but the end token went through the model.
    EXPECT_EQ(first.all_seq_len, first.prompt_len + first.gen_seq_len);
    EXPECT_GT(first.prefill_us, 0);
    EXPECT_GT(first.decode_us, 0);
    // Each turn adds two entries, the prompt and its reply: 2 here, 4 after the second turn, 0
    // after reset().
    EXPECT_EQ(llm->getCurrentHistory(), 2u);

    // The kept cache makes the second reply a continuation (the model sees the earlier turn).
    EXPECT_EQ(reply(*llm, "And now?"), kLater);
    const auto second = *llm->getContext();
    EXPECT_LT(second.prompt_len, first.prompt_len);  // no system prompt again
    // prompt_len and gen_seq_len cover one reply, while all_seq_len runs on over the whole
    // conversation.
    EXPECT_EQ(second.all_seq_len, first.all_seq_len + second.prompt_len + second.gen_seq_len);
    EXPECT_EQ(llm->getCurrentHistory(), 4u);

    llm->reset();
    EXPECT_EQ(llm->getCurrentHistory(), 0u);
    EXPECT_EQ(llm->getContext()->all_seq_len, 0);
    EXPECT_EQ(reply(*llm, "Summarize the meeting"), kFirst);
    // The same prompt length as the first time shows that reset() makes the system prompt go in
    // again.
    EXPECT_EQ(llm->getContext()->prompt_len, first.prompt_len);
}

TEST(EngineReply, PromptChunksDoNotChangeTheConversation) {
    // 1 feeds the prompt token by token, 7 cuts it into several chunks, and 4096 takes it whole.
    // The second reply matters as much as the first, since it depends on the cache the chunks
    // built.
    for (int chunk : {1, 7, 4096}) {
        SCOPED_TRACE(chunk);
        auto llm = open(fixture("qwen"), nlohmann::json{{"reuse_kv", true}, {"prefill_chunk", chunk}}.dump());
        EXPECT_EQ(reply(*llm, "Summarize the meeting"), kFirst);
        EXPECT_EQ(reply(*llm, "And now?"), kLater);
    }
}

TEST(EngineReply, WithoutKvReuseEveryReplyStartsAfresh) {
    auto llm = open(fixture("qwen"), R"({"reuse_kv": false})");
    EXPECT_FALSE(llm->reuse_kv());
    EXPECT_EQ(reply(*llm, "one"), kFirst);
    const int first_total = llm->getContext()->all_seq_len;
    // A kept cache would bring kLater here. The total stays the same because nothing carries over
    // and both prompts take equally many tokens.
    EXPECT_EQ(reply(*llm, "two"), kFirst);
    EXPECT_EQ(llm->getContext()->all_seq_len, first_total);
    EXPECT_EQ(llm->getCurrentHistory(), 2u);
}

TEST(EngineReply, LimitsAndStopTextsEndTheReplyAndTheNextTurnStillFits) {
    // Three tokens make "Hello from the", so the limit cuts the reply before its end token.
    auto llm = open(fixture("qwen"), R"({"reuse_kv": true, "max_new_tokens": 3})");
    EXPECT_EQ(reply(*llm, "hi"), "Hello from the");
    // The cut reply's last token enters the cache with the next prompt: positions stay right.
    ASSERT_TRUE(llm->set_config(R"({"max_new_tokens": 100})"));
    EXPECT_EQ(reply(*llm, "more"), kLater);

    llm->reset();
    // The count rises only when a text is really added. A duplicate and a null text are turned
    // down, and the latter call may pass a null count too.
    std::size_t count = 0;
    EXPECT_TRUE(llm->add_stop_text(&count, "tiny"));
    EXPECT_FALSE(llm->add_stop_text(&count, "tiny"));
    EXPECT_FALSE(llm->add_stop_text(nullptr, nullptr));
    EXPECT_EQ(count, 1u);
    // The stop text itself stays in the reply.
    EXPECT_EQ(reply(*llm, "hi"), "Hello from the tiny");
    EXPECT_TRUE(llm->stoped());
}

TEST(EngineReply, ResponseCanGenerateItselfIntoAStream) {
    auto llm = open(fixture("qwen"));
    std::ostringstream out;
    // -1 lets response() generate to the reply's own end and then write the end text to the
    // stream. A positive count stops after that many tokens, so the 2 below gives "Still here".
    llm->response("hi", &out, "<end>", -1);
    EXPECT_EQ(out.str(), kFirst + "<end>");
    llm->response("again", &out, nullptr, 2);
    EXPECT_EQ(llm->getContext()->generate_str, "Still here");
}

TEST(EngineReply, ContextLimit) {
    auto llm = open(fixture("qwen"));
    EXPECT_EQ(reply(*llm, "hi"), kFirst);
    const int used = llm->getContext()->all_seq_len;
    // The next turn no longer fits after the first: the model starts a new conversation.
    ASSERT_TRUE(llm->set_config(nlohmann::json{{"max_context", used + 5}}.dump()));
    EXPECT_EQ(reply(*llm, "hi"), kFirst);
    EXPECT_EQ(llm->getCurrentHistory(), 2u);
    // A prompt that cannot fit at all fails without touching the conversation.
    EXPECT_THROW(llm->response(std::string(used + 10, 'x'), nullptr, nullptr, 0), std::length_error);
    EXPECT_TRUE(llm->stoped());
    ASSERT_TRUE(llm->set_config(R"({"max_context": 4096})"));
    // kLater and the history of 4 below show that the failed prompt left the cache and the earlier
    // turn as they were.
    EXPECT_EQ(reply(*llm, "still there?"), kLater);
    EXPECT_EQ(llm->getCurrentHistory(), 4u);
}

TEST(EngineReply, PromptTokensAreWhatANewConversationIsFed) {
    auto llm = open(fixture("qwen"), R"({"reuse_kv": true, "max_new_tokens": 7})");
    EXPECT_EQ(llm->max_context(), 4096);
    EXPECT_EQ(llm->max_new_tokens(), 7);
    // Counted before any reply and while a conversation is kept: always as a first message.
    const std::string long_text(300, 'w');
    // The list needs one element type, hence c_str() for the long text; each item then becomes a
    // string. From the second round on, the counting happens while the previous round's
    // conversation is still kept.
    for (const std::string prompt : {"", "hi", "Summarize the meeting", "caf\xc3\xa9 \n\n  x", long_text.c_str()}) {
        const std::size_t counted = llm->prompt_tokens(prompt);
        reply(*llm, "warm the cache");
        // Without the reset the prompt would go in as a continuation, without the system prompt,
        // and prompt_len would fall short of the count.
        llm->reset();
        llm->response(prompt, nullptr, nullptr, 0);
        EXPECT_EQ(counted, static_cast<std::size_t>(llm->getContext()->prompt_len)) << prompt;
    }
    // Guards against a count that ignores the text: 300 letters must cost over ten tokens more
    // than an empty prompt.
    EXPECT_GT(llm->prompt_tokens(long_text), llm->prompt_tokens("") + 10);
    LlmPtr unloaded(Llm::createLLM(fixture("qwen").string()), &Llm::destroy);
    EXPECT_THROW(unloaded->prompt_tokens("hi"), std::logic_error);
}

TEST(EngineConfig, FolderAndFileFormsAndBadSettings) {
    // A folder without config.json runs on the default settings.
    const fs::path bare = scratch_copy("bare");
    fs::remove(bare / "config.json");
    // The temporary model lives to the end of the statement, so the reference that reply() holds
    // stays valid.
    EXPECT_EQ(reply(*open(bare), "hi"), kFirst);
    fs::remove_all(bare);

    // A missing folder gives null, whereas a bad config.json in an existing folder throws, as the
    // loop below checks.
    EXPECT_EQ(Llm::createLLM((fixture("qwen") / "nothing-here").string()), nullptr);

    const fs::path dir = scratch_copy("config");
    // Each text is tried both ways: createLLM() throws when it reads it from the folder, and
    // set_config() returns false.
    const std::map<std::string, std::string> refused = {
        {"wrong type", R"({"max_new_tokens": "many"})"},
        {"unknown template", R"({"chat_template": "llama"})"},
        {"not an object", R"([1, 2])"},
        {"not JSON", R"({"reuse_kv": )"},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        std::ofstream(dir / "config.json", std::ios::trunc) << text;
        EXPECT_ANY_THROW(LlmPtr(Llm::createLLM(dir.string()), &Llm::destroy));
        LlmPtr llm(Llm::createLLM(fixture("qwen").string()), &Llm::destroy);
        EXPECT_FALSE(llm->set_config(text));
    }
    // Model files are named inside the folder only.
    for (const char* name : {"../qwen/model.onnx", "/etc/hostname"}) {
        SCOPED_TRACE(name);
        std::ofstream(dir / "config.json", std::ios::trunc) << nlohmann::json{{"model", name}}.dump();
        LlmPtr llm(Llm::createLLM(dir.string()), &Llm::destroy);
        ASSERT_TRUE(llm);
        EXPECT_THROW(llm->load(), std::invalid_argument);
    }
    fs::remove_all(dir);
}

TEST(EngineTuning, PicksACandidateAndRemembersIt) {
    const fs::path tmp = fs::temp_directory_path() / "harkwell_llm_tuning";
    fs::remove_all(tmp);
    auto llm = open(fixture("qwen"), nlohmann::json{{"tmp_path", tmp.string()}, {"reuse_kv", true}}.dump());
    // 100 stands for more threads than the machine has. Such a candidate is expected to be cut to
    // the hardware count, which is why the check below accepts that number but not 100.
    llm->tuning(harkwell::engine::TuneType::IntraOpThreads, {1, 2, 100});
    std::ifstream in(tmp / "llm_tuning.json");
    ASSERT_TRUE(in) << "tuning result not kept";
    auto saved = nlohmann::json::parse(in);
    ASSERT_EQ(saved.size(), 1u);
    // Takes the sole entry by position, so the test does not depend on how the key is spelled.
    const int chosen = saved.begin()->get<int>();
    EXPECT_TRUE(chosen == 1 || chosen == 2 || chosen == static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_EQ(reply(*llm, "hi"), kFirst);

    // A fixed thread count is left alone.
    fs::remove_all(tmp);
    auto fixed = open(fixture("qwen"), nlohmann::json{{"tmp_path", tmp.string()}, {"threads", 1}}.dump());
    fixed->tuning(harkwell::engine::TuneType::IntraOpThreads, {1, 2});
    EXPECT_FALSE(fs::exists(tmp / "llm_tuning.json"));
    fs::remove_all(tmp);
}

// A FIFO where the model folder's settings or tokenizer, or our tuning file, is expected is
// refused at once (never waited on); a link at the tuning file's name is never written through.
TEST(EnginePlantedFiles, NeitherWaitedOnNorWrittenThrough) {
    using harkwell::test_support::plant_fifo;
    using harkwell::test_support::without_waiting_on;
    const fs::path dir = scratch_copy("planted");
    fs::remove(dir / "config.json");
    plant_fifo(dir / "config.json");
    // Null and an exception both count as a refusal; what matters is that the call comes back
    // without anyone opening the other end of the FIFO.
    EXPECT_TRUE(without_waiting_on(dir / "config.json", [&] {
        try {
            return LlmPtr(Llm::createLLM(dir.string()), &Llm::destroy) == nullptr;
        } catch (const std::exception&) {
            return true;
        }
    }, "config.json")) << "config.json";
    // The settings FIFO has to go first, or creation would fail on it and the tokenizer would
    // never be reached.
    fs::remove(dir / "config.json");
    fs::remove(dir / "tokenizer.json");
    plant_fifo(dir / "tokenizer.json");
    EXPECT_FALSE(without_waiting_on(dir / "tokenizer.json", [&] {
        try {
            LlmPtr llm(Llm::createLLM(dir.string()), &Llm::destroy);
            return llm && llm->load();
        } catch (const std::exception&) {
            return false;
        }
    }, "tokenizer.json")) << "tokenizer.json";
    fs::remove_all(dir);

    const fs::path tmp = fs::temp_directory_path() / "harkwell_llm_planted_tuning";
    const fs::path outside = fs::temp_directory_path() / "harkwell_llm_planted_outside";
    for (const bool fifo : {true, false}) {
        const char* row = fifo ? "a FIFO at the tuning file" : "a link at the tuning file";
        fs::remove_all(tmp);
        fs::create_directories(tmp);
        // Written afresh for each row, so that a change made in one row cannot hide in the next.
        std::ofstream(outside, std::ios::trunc) << "keep";
        if (fifo) {
            plant_fifo(tmp / "llm_tuning.json");
        } else {
            fs::create_symlink(outside, tmp / "llm_tuning.json");
        }
        auto llm = open(fixture("qwen"), nlohmann::json{{"tmp_path", tmp.string()}, {"reuse_kv", true}}.dump());
        // The returned 0 means nothing here: tuning is judged by the files it leaves.
        without_waiting_on(tmp / "llm_tuning.json", [&] {
            llm->tuning(harkwell::engine::TuneType::IntraOpThreads, {1, 2});
            return 0;
        }, row);
        // symlink_status does not follow links, so a link still in place fails this check even
        // though it leads to a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(tmp / "llm_tuning.json"))) << row << ": replaced by our own";
        EXPECT_EQ(harkwell::test_support::read_file(outside), "keep") << row;
    }
    fs::remove_all(tmp);
    fs::remove(outside);
}

TEST(EngineSampler, ChoosesOnlyAmongTheAllowedTokens) {
    // Ids are positions in this list: 1 and 2 tie for the best, 3 is close behind, 0 and 4 are far
    // off.
    const std::vector<float> logits = {1.0f, 3.0f, 3.0f, 2.9f, -1.0f};
    EXPECT_EQ(Sampler().pick(logits), 1);  // greedy: lowest id among the best

    struct Case {
        const char* name;
        SamplerSettings settings;
        std::vector<int32_t> allowed;
    };
    // For the top_p row, ids 1 and 2 each hold about a third of the weight: one alone falls short
    // of 0.5, both together pass it, so id 3 is cut.
    const std::vector<Case> cases = {
        {"top_k 1 is greedy", {1.0f, 1, 1.0f, 7, true}, {1}},
        {"top_k 3", {1.0f, 3, 1.0f, 7, true}, {1, 2, 3}},
        {"top_p keeps the head", {0.5f, 0, 0.5f, 7, true}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sampler sampler(c.settings);
        std::set<int32_t> seen;
        // With this many draws from a fixed seed, every allowed id turns up, and an id that should
        // have been cut but still carries weight would show as well. The set comparison therefore
        // checks both directions.
        for (int i = 0; i < 300; ++i) seen.insert(sampler.pick(logits));
        EXPECT_EQ(seen, std::set<int32_t>(c.allowed.begin(), c.allowed.end()));
    }
    // The same seed gives the same choices.
    Sampler a({1.0f, 0, 1.0f, 42, true}), b({1.0f, 0, 1.0f, 42, true});
    for (int i = 0; i < 50; ++i) EXPECT_EQ(a.pick(logits), b.pick(logits));
}

TEST(EngineDecoder, CachedStepsGiveTheSameLogitsAsOneRun) {
    // The benchmark model has real attention over the whole cache: any fault in carrying the
    // cache, the mask or the positions changes its logits.
    const fs::path model = fixture("bench") / "model.onnx";
    const std::vector<int64_t> ids = {5, 77, 300, 12, 9, 140, 33, 260, 1, 64};
    harkwell::engine::OnnxDecoder whole(model, 1);
    auto reference_span = whole.forward(ids);
    // Copied into a vector, so the comparison does not depend on how long the decoder keeps its
    // result.
    const std::vector<float> reference(reference_span.begin(), reference_span.end());

    harkwell::engine::OnnxDecoder stepped(model, 1);
    for (const char* round : {"fresh", "after clear"}) {
        SCOPED_TRACE(round);
        // Does nothing visible to a new decoder. In the second round it has to drop the ten cached
        // positions, or cached_len() would reach 20.
        stepped.clear();
        // Four ids go in at once and the other six singly, which makes the ten positions checked
        // below.
        stepped.forward(std::span(ids).first(4));
        std::vector<float> last;
        for (std::size_t i = 4; i < ids.size(); ++i) {
            auto logits = stepped.forward(std::span(ids).subspan(i, 1));
            // Overwritten at each step, so only the logits after the last id are compared; the
            // single run gives those too.
            last.assign(logits.begin(), logits.end());
        }
        EXPECT_EQ(stepped.cached_len(), 10);
        ASSERT_EQ(last.size(), reference.size());
        // Near rather than equal, because float sums taken over different batch shapes may round
        // differently.
        for (std::size_t i = 0; i < last.size(); ++i) ASSERT_NEAR(last[i], reference[i], 1e-4) << "logit " << i;
    }
}

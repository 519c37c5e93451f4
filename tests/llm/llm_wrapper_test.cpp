// The wrapper: model creation from a folder or file, the streamed reply over its bounded
// channel, and the UTF-8 rules for pieces and the full text.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <variant>

#include "llm/llm.h"
#include "platform/text/utf8.h"
#include "tests/llm/fake_llm.h"

namespace fs = std::filesystem;
using namespace harkwell::llm;
using harkwell::text::is_valid_utf8;
using harkwell::text::utf8_lossy;
using harkwell::testing::FakeLlm;

namespace {

fs::path fixture(const char* name) { return fs::path(std::getenv("HARKWELL_FIXTURES")) / "llm" / name; }

// Everything a reply sends, in order, until the channel ends.
std::vector<LlmReply> drain(harkwell::rt::Receiver<LlmReply>& rx) {
    std::vector<LlmReply> out;
    while (auto reply = rx.blocking_recv()) out.push_back(std::move(*reply));
    return out;
}

std::vector<std::string> texts(const std::vector<LlmReply>& replies) {
    std::vector<std::string> out;
    for (const auto& r : replies)
        if (r.kind == LlmReply::Kind::Text) out.push_back(r.text);
    return out;
}

// Spins until `done` holds; a guard against hanging, not a measure of speed.
template <class F>
bool eventually(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

LlmHandle fake_handle(FakeLlm*& fake, std::vector<std::string> pieces) {
    fake = new FakeLlm(std::move(pieces));
    return LlmHandle(fake->model());
}

}  // namespace

TEST(CreateLlm, FolderFileAndMissingPaths) {
    const fs::path work = fs::temp_directory_path() / "harkwell_wrapper_create";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::current_path(work);  // create_llm must leave the current folder alone
    fs::copy(fixture("qwen"), work / "bare");
    fs::remove(work / "bare" / "config.json");

    struct Case {
        const char* name;
        fs::path path;
    };
    for (const auto& c : {Case{"folder with config.json", fixture("qwen")},
                          Case{"folder with a trailing separator", fixture("qwen") / ""},
                          Case{"the config file itself", fixture("qwen") / "config.json"},
                          Case{"folder without config.json: the folder goes to the engine", work / "bare"}}) {
        SCOPED_TRACE(c.name);
        auto created = create_llm(c.path);
        ASSERT_TRUE(std::holds_alternative<LlmHandle>(created)) << std::get<std::string>(created);
        EXPECT_TRUE(load_llm(std::get<LlmHandle>(created)));
    }
    EXPECT_FALSE(fs::exists(work / "tmp"));

    const fs::path missing = work / "nowhere";
    auto created = create_llm(missing);
    ASSERT_TRUE(std::holds_alternative<std::string>(created));
    EXPECT_EQ(std::get<std::string>(created),
              "Config file not found: '" + missing.string() + "'. If passing a folder, ensure it contains 'config.json'");
    // A zero byte ends the path for the file system: such a path names nothing.
    const std::string with_zero = (work / "bare").string() + std::string("\0x", 2);
    EXPECT_TRUE(std::holds_alternative<std::string>(create_llm(fs::path(with_zero))));
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(work);
}

TEST(LlmHandleOwnership, DestroysTheModelOnceWhenItEnds) {
    static std::atomic<int> destroyed{0};
    struct Counted : FakeLlm {
        ~Counted() override { ++destroyed; }
    };
    {
        LlmHandle a((new Counted)->model());
        LlmHandle b(std::move(a));
        LlmHandle c((new Counted)->model());
        c = std::move(b);  // c's first model goes now
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 2);
}

TEST(StreamReply, FixtureReplyPiecesAndFullText) {
    auto created = create_llm(fixture("qwen"));
    auto& handle = std::get<LlmHandle>(created);
    set_llm_config(handle, R"({"tmp_path": "", "reuse_kv": true})");
    ASSERT_TRUE(load_llm(handle));
    auto rx = start_llm_stream(handle, "Summarize");
    auto replies = drain(rx);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().kind, LlmReply::Kind::Done);
    // "é" is split over two steps: each piece carries its byte, the reader joins them.
    EXPECT_EQ(texts(replies),
              (std::vector<std::string>{"Hello", " from", " the", " tiny", " caf", "\xc3", "\xa9", " model", "."}));
    EXPECT_EQ(read_generated_text(handle), "Hello from the tiny caf\xc3\xa9 model.");
    EXPECT_TRUE(llm_is_stopped(handle));
    EXPECT_TRUE(llm_reuses_kv(handle));
    auto context = read_llm_context(handle);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->gen_seq_len, 9);
}

TEST(StreamReply, ZeroByteInPromptGivesOneErrorAndLeavesTheModelAlone) {
    FakeLlm* fake;
    auto handle = fake_handle(fake, {"a"});
    auto rx = start_llm_stream(handle, std::string("Hello\0world", 11));
    auto replies = drain(rx);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind, LlmReply::Kind::Error);
    EXPECT_EQ(replies[0].text, "Invalid prompt: nul byte found in provided data at position: 5");
    EXPECT_TRUE(fake->prompts.empty());
}

TEST(StreamReply, HundredUnreadMessagesPauseGeneration) {
    FakeLlm* fake;
    auto handle = fake_handle(fake, std::vector<std::string>(150, "x"));
    auto rx = start_llm_stream(handle, "go");
    // 100 pieces wait in the channel and the 101st waits to be sent: no further step runs.
    ASSERT_TRUE(eventually([&] { return fake->generate_calls >= 101; }));
    EXPECT_EQ(fake->generate_calls, 101);
    ASSERT_TRUE(rx.blocking_recv());
    ASSERT_TRUE(eventually([&] { return fake->generate_calls >= 102; }));
    auto rest = drain(rx);
    EXPECT_EQ(texts(rest).size(), 149u);
    EXPECT_EQ(rest.back().kind, LlmReply::Kind::Done);
}

TEST(StreamReply, DroppedReceiverStopsGeneration) {
    FakeLlm fake(std::vector<std::string>(1000, "x"));
    auto [tx, rx] = harkwell::rt::channel<LlmReply>(kReplyChannelCapacity);
    std::thread generation([&, tx = std::move(tx)]() mutable { stream_llm_reply("go", fake.model(), std::move(tx)); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx.blocking_recv());
    { auto gone = std::move(rx); }
    generation.join();  // ends: the refused piece stops the loop and the final Done is dropped
    EXPECT_LE(fake.generate_calls, 3 + 100 + 2);
}

TEST(Utf8, LossyDecodingAndValidity) {
    const std::string fffd = "\xef\xbf\xbd";
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{
             {"plain", "plain"},
             {"caf\xc3\xa9 \xf0\x9f\x8e\x89", "caf\xc3\xa9 \xf0\x9f\x8e\x89"},
             {"ok\xff", "ok" + fffd},
             {"a\xc3", "a" + fffd},                            // cut short at the end
             {"\xe2\x82x", fffd + "x"},                        // one maximal subpart, one mark
             {"\xed\xa0\x80", fffd + fffd + fffd},             // a surrogate is not UTF-8
             {"\xc0\xaf", fffd + fffd},                        // overlong
             {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
         }) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8_lossy(c.in), c.out);
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
    FakeLlm* fake;
    auto handle = fake_handle(fake, {});
    fake->context()->generate_str = "ok\xff";
    EXPECT_EQ(read_generated_text(handle), "ok" + fffd);
}

// Prefill and decode speed of the engine against a bare ONNX Runtime loop over the same model
// (the fixture's random-weight transformer). Both run greedy decoding on one intra-op thread
// count; the engine's rate should stay within a few percent of the bare loop's.
//   build/bench/llm_bench [--benchmark_filter=Decode]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "platform/llm_engine/llm.h"
#include "platform/llm_engine/onnx_decoder.h"
#include "platform/ort/env.h"

namespace fs = std::filesystem;
using harkwell::engine::Llm;

namespace {

// Both sides read this one value: open_engine writes it into the engine's JSON settings and
// BareLoop::options sets it on the session. Giving either side its own number would make the two
// rates incomparable.
constexpr int kThreads = 1;  // one thread keeps the comparison steady on a busy machine
constexpr int kDecodeTokens = 64;

// The environment variable, when set, wins over the path compiled in. The engine and the bare loop
// both take their model from this folder.
fs::path bench_folder() {
    if (const char* env = std::getenv("HARKWELL_FIXTURES")) return fs::path(env) / "llm" / "bench";
    return fs::path(HARKWELL_FIXTURES_DIR) / "llm" / "bench";
}

// The deleter is Llm::destroy, to match createLLM. The settings go in before load, so the model is
// opened with them already in place.
std::unique_ptr<Llm, decltype(&Llm::destroy)> open_engine() {
    std::unique_ptr<Llm, decltype(&Llm::destroy)> llm(Llm::createLLM(bench_folder().string()), &Llm::destroy);
    llm->set_config(R"({"threads": )" + std::to_string(kThreads) + R"(, "chat_template": "none"})");
    llm->load();
    return llm;
}

// Every third word is " model", starting with the first: 4 words give " model the the model". Zero
// words give an empty string.
std::string prompt_of(int words) {
    std::string text;
    for (int i = 0; i < words; ++i) text += i % 3 ? " the" : " model";
    return text;
}

// As many tokens as the engine runs for the same prompt.
std::size_t engine_prompt_len(int64_t words) {
    // Opens a whole engine just to read one number, so callers do this before their timed loop.
    // The engine is released again on return.
    auto llm = open_engine();
    llm->response(prompt_of(static_cast<int>(words)), nullptr, nullptr, 0);
    return static_cast<std::size_t>(llm->getContext()->prompt_len);
}

// The plain loop: inputs built per step, present tensors fed back as the next past.
class BareLoop {
public:
    BareLoop()
        : session_(harkwell::engine::ort_env(), (bench_folder() / "model.onnx").c_str(), options()),
          cpu_(Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault)) {
        Ort::AllocatorWithDefaultOptions alloc;
        // The allocated name is freed at the end of its statement, so the text is copied into a
        // string the object owns.
        for (std::size_t i = 0; i < session_.GetInputCount(); ++i)
            in_names_.push_back(session_.GetInputNameAllocated(i, alloc).get());
        for (std::size_t i = 0; i < session_.GetOutputCount(); ++i)
            out_names_.push_back(session_.GetOutputNameAllocated(i, alloc).get());
        // Pointers are taken only once the name vectors are complete. A later push_back could move
        // the strings and leave these pointers dangling.
        for (auto& n : in_names_) in_ptrs_.push_back(n.c_str());
        for (auto& n : out_names_) out_ptrs_.push_back(n.c_str());
        // Input 3 is the first past tensor, laid out as batch, heads, length, head size. Heads and
        // head size must be fixed numbers in the model, since a symbolic dimension reads as -1,
        // and clear() uses this one shape for all past inputs.
        auto type = session_.GetInputTypeInfo(3);
        auto shape = type.GetTensorTypeAndShapeInfo().GetShape();
        heads_ = shape[1];
        head_dim_ = shape[3];
        clear();
    }

    // Starts a new sequence. The model expects its past inputs even on the first step, so they are
    // made with length 0, and len_ goes back to 0 with them because mask and positions are
    // computed from it.
    void clear() {
        past_.clear();
        Ort::AllocatorWithDefaultOptions alloc;
        const int64_t dims[4] = {1, heads_, 0, head_dim_};
        for (std::size_t i = 3; i < in_names_.size(); ++i) past_.push_back(Ort::Value::CreateTensor<float>(alloc, dims, 4));
        len_ = 0;
    }

    // Runs ids, returns the greedy next token.
    int64_t step(std::vector<int64_t> ids) {
        const int64_t n = static_cast<int64_t>(ids.size());
        // The mask covers past and new tokens, while positions cover the new ones only. After a
        // 32-token prompt, a one-token step has len_ 32, a mask of 33 ones and position 32.
        std::vector<int64_t> mask(static_cast<std::size_t>(len_ + n), 1), pos(ids.size());
        for (int64_t i = 0; i < n; ++i) pos[static_cast<std::size_t>(i)] = len_ + i;
        const int64_t s[2] = {1, n}, m[2] = {1, len_ + n};
        std::vector<Ort::Value> inputs;
        // These three tensors wrap the vectors without copying, so ids, mask and pos must stay
        // alive and unresized until Run returns. The order of the pushes must match in_names_:
        // ids, mask, positions, then the past.
        inputs.push_back(Ort::Value::CreateTensor<int64_t>(cpu_, ids.data(), ids.size(), s, 2));
        inputs.push_back(Ort::Value::CreateTensor<int64_t>(cpu_, mask.data(), mask.size(), m, 2));
        inputs.push_back(Ort::Value::CreateTensor<int64_t>(cpu_, pos.data(), pos.size(), s, 2));
        for (auto& p : past_) inputs.push_back(std::move(p));
        auto out = session_.Run(Ort::RunOptions{nullptr}, in_ptrs_.data(), inputs.data(), inputs.size(),
                                out_ptrs_.data(), out_ptrs_.size());
        // The old entries were moved into inputs and are empty handles now. Output 0 holds the
        // logits; the others become the next past, which needs them in the same order as the past
        // inputs.
        past_.clear();
        for (std::size_t i = 1; i < out.size(); ++i) past_.push_back(std::move(out[i]));
        len_ += n;
        const auto vocab = out[0].GetTensorTypeAndShapeInfo().GetShape()[2];
        // There is one row of logits per input token, and only the last predicts the next token:
        // 32 ids skip 31 rows. On a tie max_element takes the lowest id.
        const float* last = out[0].GetTensorData<float>() + (n - 1) * vocab;
        return std::max_element(last, last + vocab) - last;
    }

private:
    // Static because the constructor's initializer list calls it before any member exists.
    static Ort::SessionOptions options() {
        harkwell::ort::load_runtime();  // before the first runtime object
        Ort::SessionOptions o;
        o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        o.SetIntraOpNumThreads(kThreads);
        o.SetInterOpNumThreads(1);
        return o;
    }
    Ort::Session session_;
    Ort::MemoryInfo cpu_;
    std::vector<std::string> in_names_, out_names_;
    std::vector<const char*> in_ptrs_, out_ptrs_;
    // Between steps, len_ equals the length dimension of each tensor here; step() and clear()
    // change both together.
    std::vector<Ort::Value> past_;
    int64_t heads_ = 0, head_dim_ = 0, len_ = 0;
};

void EnginePrefill(benchmark::State& state) {
    auto llm = open_engine();
    const std::string prompt = prompt_of(static_cast<int>(state.range(0)));
    int64_t tokens = 0, tokenize_us = 0;
    for (auto _ : state) {
        // Without the reset, an iteration would start from the previous one's context. It is
        // inside the timed part, as clear() is in BarePrefill.
        llm->reset();
        llm->response(prompt, nullptr, nullptr, 0);
        tokens += llm->getContext()->prompt_len;
        tokenize_us += llm->getContext()->tokenize_us;
    }
    state.counters["tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
    // Part of the engine's prefill that the bare loop does not do: turning the text into tokens.
    state.counters["tokenize_us"] =
        benchmark::Counter(static_cast<double>(tokenize_us), benchmark::Counter::kAvgIterations);
}

void BarePrefill(benchmark::State& state) {
    BareLoop loop;
    // The same id is repeated because only the length has to match the engine's prompt. It must
    // lie inside the model's vocabulary.
    const std::vector<int64_t> ids(engine_prompt_len(state.range(0)), 300);
    int64_t tokens = 0;
    for (auto _ : state) {
        loop.clear();
        benchmark::DoNotOptimize(loop.step(ids));
        tokens += static_cast<int64_t>(ids.size());
    }
    state.counters["tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void EngineDecode(benchmark::State& state) {
    auto llm = open_engine();
    const std::string prompt = prompt_of(static_cast<int>(state.range(0)));
    int64_t tokens = 0;
    for (auto _ : state) {
        // The prompt runs with the clock stopped, so only generate() is timed. The rate uses the
        // count it returns, not the 64 asked for.
        state.PauseTiming();
        llm->reset();
        llm->response(prompt, nullptr, nullptr, 0);
        state.ResumeTiming();
        tokens += llm->generate(kDecodeTokens);
    }
    state.counters["tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

void BareDecode(benchmark::State& state) {
    BareLoop loop;
    const std::vector<int64_t> ids(engine_prompt_len(state.range(0)), 300);
    int64_t tokens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        loop.clear();
        int64_t next = loop.step(ids);
        state.ResumeTiming();
        // Each step feeds on the token before it, and the prompt's own prediction starts the
        // chain. An iteration therefore times 64 separate runs over a growing past.
        for (int i = 0; i < kDecodeTokens; ++i) next = loop.step({next});
        tokens += kDecodeTokens;
    }
    state.counters["tok/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

}  // namespace

// The arguments are words given to prompt_of, not tokens. Real time is used because CPU time would
// cover the calling thread alone if kThreads were raised.
BENCHMARK(EnginePrefill)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BarePrefill)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineDecode)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareDecode)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

// llm_count_tokens on one text of 64 KiB to 64 MiB with the fixture model (context 4096):
// the time until the answer, which the model's other commands no longer wait for.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "src/llm_module/llm_state.h"

namespace {

namespace fs = std::filesystem;
using harkwell::rt::Runtime;

void CountTokens(benchmark::State& state) {
    const fs::path work = fs::temp_directory_path() / "harkwell-count-bench";
    auto llm = harkwell::llm::new_llm_state(work);
    const fs::path model = fs::path(HARKWELL_FIXTURES_DIR) / "llm" / "qwen";
    if (!Runtime::global().block_on(harkwell::llm::llm_initialize(llm, model.string())).ok) {
        state.SkipWithError("the fixture model does not load");
        return;
    }
    std::string text;
    const auto size = static_cast<std::size_t>(state.range(0)) * 1024;
    while (text.size() < size) text += "the meeting went on about the budget and the plan ";
    text.resize(size);
    for (auto _ : state) {
        auto counted = Runtime::global().block_on(harkwell::llm::llm_count_tokens(llm, {text}));
        if (!counted.ok) state.SkipWithError("the count failed");
    }
    Runtime::global().block_on(harkwell::llm::llm_destroy(llm));
    fs::remove_all(work);
}
BENCHMARK(CountTokens)->Arg(64)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

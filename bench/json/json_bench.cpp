// Cost of writing transcripts: float formatting and a whole hour-long meeting record.
#include <benchmark/benchmark.h>

#include "platform/json/float_format.h"
#include "src/transcription/conversation.h"

namespace {

void BM_FormatF32(benchmark::State& state) {
  float v = 0.123f;
  std::string out;
  for (auto _ : state) {
    out.clear();
    harkwell::json::append_f32(out, v);
    v += 0.731f;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatF32);

// About one chunk every 4 s for an hour, alternating speakers in runs of three.
std::vector<harkwell::TranscribedSegment> hour_of_segments() {
  std::vector<harkwell::TranscribedSegment> segs;
  for (int i = 0; i < 900; ++i) {
    float start = i * 4.0f;
    segs.push_back({"This is a transcribed sentence of ordinary length, said in the meeting.", start, start + 3.2f,
                    (i / 3) % 2 == 1});
  }
  return segs;
}

void BM_ConversationPretty(benchmark::State& state) {
  auto segs = hour_of_segments();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = harkwell::write_conversation_pretty(harkwell::build_conversation(segs, "full text"));
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ConversationPretty)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

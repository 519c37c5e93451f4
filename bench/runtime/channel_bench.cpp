// Channel throughput in items per second: task to task, and plain thread to task (the
// capture thread's road), over a bounded channel of 100 (the language model's reply
// channel) and an unbounded one.
#include "platform/runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace harkwell::rt {
namespace {

constexpr int kItems = 100'000;

Task<void> produce(Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) co_await tx.send(i);
}

Task<long> consume(Receiver<int> rx) {
  long sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

std::pair<Sender<int>, Receiver<int>> make(std::int64_t capacity) {
  return capacity > 0 ? channel<int>(static_cast<std::size_t>(capacity)) : unbounded_channel<int>();
}

void BM_TaskToTask(benchmark::State& state) {
  Runtime& rt = Runtime::global();
  for (auto _ : state) {
    auto [tx, rx] = make(state.range(0));
    rt.spawn(produce(std::move(tx), kItems));
    benchmark::DoNotOptimize(rt.block_on(consume(std::move(rx))));
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_TaskToTask)->Arg(100)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ThreadToTask(benchmark::State& state) {
  Runtime& rt = Runtime::global();
  for (auto _ : state) {
    auto [tx, rx] = make(state.range(0));
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kItems; ++i) tx.blocking_send(i);
    });
    benchmark::DoNotOptimize(rt.block_on(consume(std::move(rx))));
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ThreadToTask)->Arg(100)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// The awaiting task's cost of handing one job to the blocking pool and back.
void BM_SpawnBlockingRoundTrip(benchmark::State& state) {
  Runtime& rt = Runtime::global();
  constexpr int kJobs = 1'000;
  for (auto _ : state) {
    auto total = rt.block_on([]() -> Task<int> {
      int sum = 0;
      for (int i = 0; i < kJobs; ++i) sum += co_await spawn_blocking([i] { return i; });
      co_return sum;
    }());
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kJobs);
}
BENCHMARK(BM_SpawnBlockingRoundTrip)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harkwell::rt

BENCHMARK_MAIN();

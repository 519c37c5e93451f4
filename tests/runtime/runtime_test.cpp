// The runtime itself: spawning, results across threads, the blocking pool.
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harkwell::rt {
namespace {

using namespace std::chrono_literals;

struct DiskFull : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST(SpawnBlocking, ResultsAndFailuresReachTheAwaitingTaskOnItsWorker) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> Task<void> {
    std::thread::id job_thread;
    try {
      co_await spawn_blocking([&job_thread] {
        job_thread = std::this_thread::get_id();
        throw DiskFull("no space left for the recording");
      });
      ADD_FAILURE() << "the job's exception was swallowed";
    } catch (const DiskFull& e) {
      EXPECT_STREQ(e.what(), "no space left for the recording");
    }
    EXPECT_EQ(Runtime::current(), &rt) << "resumed outside the runtime's workers";
    EXPECT_NE(job_thread, std::this_thread::get_id());

    EXPECT_EQ(co_await spawn_blocking([] { return std::string("loaded"); }), "loaded");
    auto owned = co_await spawn_blocking([] { return std::make_unique<int>(5); });  // move-only result
    EXPECT_EQ(*owned, 5);
    EXPECT_EQ(Runtime::current(), &rt);
  }());
}

// Blocking jobs may run for a whole recording; more of them than cores must still all run
// at once rather than queue behind each other.
TEST(SpawnBlocking, LongRunningJobsDoNotStarveEachOther) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  constexpr int kJobs = 24;
  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0;
  auto job = [&] {
    std::unique_lock lock(mutex);
    if (++inside == kJobs) all_in.notify_all();
    return all_in.wait_for(lock, 30s, [&] { return inside == kJobs; });
  };
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kJobs; ++i) {
    results.push_back(rt.submit([](decltype(job)& j) -> Task<bool> { co_return co_await spawn_blocking(j); }(job)));
  }
  for (auto& r : results) EXPECT_TRUE(r.get());
}

// A pool thread that idled past its keep-alive ends; a later job gets a fresh one.
TEST(SpawnBlocking, IdleThreadsEndAndNewJobsStillRun) {
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_keep_alive = 1ms});
  for (int round = 0; round < 3; ++round) {
    auto value = rt.block_on([](int r) -> Task<int> { co_return co_await spawn_blocking([r] { return r; }); }(round));
    EXPECT_EQ(value, round);
    // Wait for the idle thread to retire before the next round (bounded, never the proof).
    for (int spin = 0; spin < 30'000 && rt.blocking_thread_count() != 0; ++spin) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(rt.blocking_thread_count(), 0u);
  }
}

TEST(Runtime, SubmitAndBlockOnCarryResultsAndExceptions) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
                 throw DiskFull("full");
                 co_return;
               }()),
               DiskFull);

  // From many threads at once.
  std::vector<std::thread> threads;
  std::vector<int> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&rt, &results, i] {
      results[i] = rt.submit([](int x) -> Task<int> { co_return x * x; }(i)).get();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], i * i);

  // Waiting for the runtime from its own worker could deadlock: refused.
  EXPECT_THROW(rt.block_on([&rt]() -> Task<void> {
                 rt.block_on([]() -> Task<void> { co_return; }());
                 co_return;
               }()),
               std::logic_error);
}

TEST(Runtime, EscapingExceptionOfASpawnedTaskIsReportedAndOthersRunOn) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  testing::internal::CaptureStderr();
  auto [done_tx, done_rx] = oneshot<bool>();
  rt.spawn([]() -> Task<void> {
    throw DiskFull("disk full");
    co_return;
  }());
  rt.spawn([](OneshotSender<bool> done) -> Task<void> {
    done.send(true);
    co_return;
  }(std::move(done_tx)));
  EXPECT_EQ(done_rx.blocking_recv(), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "harkwell: a task failed: disk full\n");
}

// spawn() and sleep_for() from inside a task stay on the task's own runtime.
TEST(Runtime, TasksSpawnAndSleepOnTheirOwnRuntime) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = oneshot<Runtime*>();
  const auto start = std::chrono::steady_clock::now();
  rt.block_on([](OneshotSender<Runtime*> out) -> Task<void> {
    spawn([](OneshotSender<Runtime*> out) -> Task<void> {
      co_await sleep_for(5ms);
      out.send(Runtime::current());
    }(std::move(out)));
    co_return;
  }(std::move(tx)));
  EXPECT_EQ(rx.blocking_recv(), &rt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

// A task spawned from a worker runs beside its spawner, on another worker: not inline before
// the spawner goes on (the pipeline loads the second recording this way).
TEST(Runtime, ATaskSpawnedFromAWorkerRunsBesideItsSpawner) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  const bool beside = rt.block_on([]() -> Task<bool> {
    const std::thread::id me = std::this_thread::get_id();
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto [done_tx, done_rx] = oneshot<std::thread::id>();
    spawn([](std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<bool>> release,
             OneshotSender<std::thread::id> done) -> Task<void> {
      started->store(true);
      const auto deadline = std::chrono::steady_clock::now() + 10s;  // busy, as a loading worker is
      while (!release->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      done.send(std::this_thread::get_id());
      co_return;
    }(started, release, std::move(done_tx)));
    // Inline, the spawned task would have run (and spun) on this thread before this line.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!started->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const bool both_running = started->load();
    release->store(true);
    const std::optional<std::thread::id> other = co_await done_rx.recv();
    co_return both_running && other && *other != me;
  }());
  EXPECT_TRUE(beside);
}

// The application's runtime must let the process end even while a task and a blocking job
// are still waiting for something that never comes.
TEST(RuntimeDeathTest, ProcessExitsWhileGlobalWorkIsStillWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static auto never = channel<int>(1);  // kept alive: nothing ever arrives
        Runtime& rt = Runtime::global();
        rt.spawn([]() -> Task<void> {
          co_await never.second.recv_for(std::chrono::hours(1));
          std::abort();
        }());
        rt.block_on([]() -> Task<void> {
          // The job starts, then blocks; the task that started it waits forever too.
          auto [started_tx, started_rx] = oneshot<bool>();
          Runtime::global().spawn([](OneshotSender<bool> started) -> Task<void> {
            co_await spawn_blocking([&started] {
              started.send(true);
              auto [tx, rx] = channel<int>(1);
              rx.blocking_recv();
            });
          }(std::move(started_tx)));
          co_await started_rx.recv();
        }());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace harkwell::rt

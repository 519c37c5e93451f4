// The asynchronous mutex and the one-shot signal.
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace harkwell::rt {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;  // only ever reached when something is stuck

// Lets `parties` callers through only once all of them are inside at the same time.
// Used to prove that that many threads are free; gives up (false) instead of hanging.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : remaining_(parties) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--remaining_ == 0) all_in_.notify_all();
    return all_in_.wait_for(lock, kPatience, [this] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_in_;
  int remaining_;
};

Task<void> append_under_lock(AsyncMutexed<std::vector<int>>& shared, int id, Sender<int> arrived,
                             Sender<int> finished) {
  co_await arrived.send(id);
  auto guard = co_await shared.lock();
  guard->push_back(id);
  guard.unlock();
  co_await finished.send(id);
}

TEST(AsyncMutex, ThousandWaitingTasksLeaveEveryWorkerFree) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  constexpr int kTasks = 1000;
  AsyncMutexed<std::vector<int>> shared;
  auto held = shared.try_lock();
  ASSERT_TRUE(held.has_value());

  auto [arrived_tx, arrived_rx] = unbounded_channel<int>();
  auto [finished_tx, finished_rx] = unbounded_channel<int>();
  for (int i = 0; i < kTasks; ++i) rt.spawn(append_under_lock(shared, i, arrived_tx, finished_tx));
  arrived_tx = Sender<int>();
  finished_tx = Sender<int>();

  // Every task got to run up to the lock: none of them holds a worker while it waits.
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(arrived_rx.blocking_recv_for(kPatience).has_value()) << "only " << i << " tasks ran";
  }
  // All workers at once run other tasks meanwhile.
  Rendezvous all_workers(static_cast<int>(rt.worker_count()));
  std::vector<std::future<bool>> others;
  for (std::size_t w = 0; w < rt.worker_count(); ++w) {
    others.push_back(rt.submit([](Rendezvous& r) -> Task<bool> { co_return r.arrive_and_wait(); }(all_workers)));
  }
  for (auto& f : others) EXPECT_TRUE(f.get()) << "a worker was blocked by a waiting task";

  EXPECT_TRUE((*held)->empty());
  EXPECT_FALSE(shared.try_lock().has_value());
  held->unlock();

  std::set<int> finished;
  while (auto id = finished_rx.blocking_recv()) finished.insert(*id);
  EXPECT_EQ(finished.size(), static_cast<std::size_t>(kTasks));
  auto guard = shared.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->size(), static_cast<std::size_t>(kTasks));
}

// Waiters get the lock in the order they asked for it, and a try_lock never overtakes them.
TEST(AsyncMutex, HandsTheLockToWaitersInArrivalOrder) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});  // spawned tasks start in order
  AsyncMutexed<std::vector<int>> shared;
  auto held = shared.try_lock();
  auto [finished_tx, finished_rx] = unbounded_channel<int>();
  auto [arrived_tx, arrived_rx] = unbounded_channel<int>();
  for (int i = 0; i < 10; ++i) rt.spawn(append_under_lock(shared, i, arrived_tx, finished_tx));
  arrived_tx = Sender<int>();
  finished_tx = Sender<int>();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(arrived_rx.blocking_recv_for(kPatience).has_value());

  rt.block_on([&]() -> Task<void> {
    // The tasks above have all queued on the lock by now (one worker, spawn order).
    held->unlock();
    EXPECT_FALSE(shared.try_lock().has_value()) << "try_lock overtook a waiter";
    co_return;
  }());
  while (finished_rx.blocking_recv()) {
  }
  auto guard = shared.blocking_lock();
  EXPECT_EQ(*guard, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Tasks and plain threads contend for one mutex; the counter it protects is not atomic, so
// a missed exclusion shows up as a lost increment (and to ThreadSanitizer).
TEST(AsyncMutex, ExcludesTasksAndThreadsFromEachOther) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  constexpr int kRounds = 2'000;
  AsyncMutexed<long> counter(0);
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.push_back(rt.submit([](AsyncMutexed<long>& c) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await c.lock();
        ++*guard;
      }
    }(counter)));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < kRounds; ++i) ++*counter.blocking_lock();
    });
  }
  for (auto& f : tasks) f.get();
  for (auto& t : threads) t.join();
  EXPECT_EQ(*counter.blocking_lock(), 6L * kRounds);
}

// The one-shot signal, read from a task and from a thread.
struct OneshotCase {
  const char* name;
  bool from_thread;
  bool sender_sends;  // else it is dropped without sending
};

class Oneshot : public ::testing::TestWithParam<OneshotCase> {};

TEST_P(Oneshot, DeliversTheValueOrNothingWhenTheSenderGoes) {
  const OneshotCase& c = GetParam();
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx), sends = c.sender_sends]() mutable {
    if (sends) {
      EXPECT_TRUE(tx.send("stopped"));
    }
  });

  std::optional<std::string> got;
  if (c.from_thread) {
    auto r = rx.blocking_recv_for(kPatience);
    ASSERT_FALSE(r.is_timeout());
    got = std::move(r.value);
  } else {
    got = rt.block_on(rx.recv());
  }
  sender.join();
  if (c.sender_sends) {
    EXPECT_EQ(got, "stopped");
  } else {
    EXPECT_EQ(got, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Runtime, Oneshot,
                         ::testing::Values(OneshotCase{"TaskGetsValue", false, true},
                                           OneshotCase{"TaskSeesDroppedSender", false, false},
                                           OneshotCase{"ThreadGetsValue", true, true},
                                           OneshotCase{"ThreadSeesDroppedSender", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OneshotSend, SucceedsOnceAndFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_TRUE(rx.try_recv().is_closed());

  auto [tx2, rx2] = oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_TRUE(tx2.is_closed());
  EXPECT_FALSE(tx2.send(3));
}

}  // namespace
}  // namespace harkwell::rt

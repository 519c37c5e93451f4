// Channels between tasks and threads: order, back-pressure, the end of the stream, a gone
// receiver, receive deadlines. Orderings that must hold "while a task waits" are made
// deterministic with a one-worker runtime: tasks run in the order they were spawned, each
// until it suspends.
#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace harkwell::rt {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 30s;  // only ever reached when a wake-up was lost

Task<void> send_range(Sender<int> tx, int from, int to, std::shared_ptr<std::atomic<int>> sent) {
  for (int i = from; i < to; ++i) {
    if (!co_await tx.send(i)) co_return;
    sent->store(i + 1);
  }
}

TEST(Channel, BoundedChannelKeepsOrderAndHoldsTheSenderBeyondCapacity) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = channel<int>(100);
  auto sent = std::make_shared<std::atomic<int>>(0);
  rt.spawn(send_range(tx, 0, 101, sent));
  tx = Sender<int>();

  rt.block_on([&]() -> Task<void> {
    // The sender ran first and stopped at the 101st value.
    EXPECT_EQ(sent->load(), 100);
    EXPECT_TRUE(rx.try_recv().has_value());  // 0 frees one slot for 100
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    EXPECT_EQ(sent->load(), 101);
    std::vector<int> expected;
    for (int i = 1; i <= 100; ++i) expected.push_back(i);
    EXPECT_EQ(got, expected);
  }());
}

TEST(Channel, TrySendRefusesAFullChannelAndUnboundedNeverRefuses) {
  auto [tx, rx] = channel<int>(3);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.try_send(i));
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_EQ(*rx.try_recv(), 0);
  EXPECT_TRUE(tx.try_send(3));

  auto [utx, urx] = unbounded_channel<int>();
  for (int i = 0; i < 10'000; ++i) ASSERT_TRUE(utx.try_send(i));
  for (int i = 0; i < 10'000; ++i) ASSERT_EQ(*urx.try_recv(), i);

  EXPECT_THROW(channel<int>(0), std::invalid_argument);
}

// Every copy of the sender has to go before the receiver sees the end, and every value
// sent before that is still delivered, in each sender's own order.
TEST(Channel, EndOfStreamComesAfterEveryValueOfEverySender) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  constexpr int kSenders = 4, kEach = 2'000;
  auto [tx, rx] = channel<std::pair<int, int>>(8);
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([s, tx = tx]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.blocking_send({s, i}));
    });
  }
  tx = Sender<std::pair<int, int>>();

  std::vector<int> next(kSenders, 0);
  rt.block_on([&]() -> Task<void> {
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, next[v->first]);
      ++next[v->first];
    }
  }());
  for (auto& t : threads) t.join();
  EXPECT_EQ(next, std::vector<int>(kSenders, kEach));
  EXPECT_TRUE(rx.try_recv().is_closed());
}

// One side goes away while the other waits (or before it starts): the waiter wakes with
// the end (receiver) or a failed send (sender), and values left in the channel are freed.
struct Departure {
  const char* name;
  bool waiter_is_thread;
  bool receiver_leaves;  // else the last sender leaves
};

class ChannelDeparture : public ::testing::TestWithParam<Departure> {};

TEST_P(ChannelDeparture, WakesTheWaitingSideAndFreesQueuedValues) {
  const Departure& c = GetParam();
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  using Item = std::shared_ptr<int>;
  auto token = std::make_shared<int>(0);
  auto [tx, rx] = channel<Item>(1);
  auto [outcome_tx, outcome_rx] = oneshot<bool>();  // true: the waiter got the right answer
  auto [left_tx, left_rx] = oneshot<bool>();        // the leaving end is destroyed
  std::thread waiter;

  if (c.receiver_leaves) {
    ASSERT_TRUE(tx.try_send(token));  // full: the waiting sender cannot get in
    if (c.waiter_is_thread) {
      waiter = std::thread([tx = tx, item = token, done = std::move(outcome_tx)]() mutable {
        done.send(!tx.blocking_send(std::move(item)));
      });
    } else {
      rt.spawn([](Sender<Item> tx, Item item, OneshotSender<bool> done) -> Task<void> {
        done.send(!co_await tx.send(std::move(item)));
      }(tx, token, std::move(outcome_tx)));
    }
    rt.spawn([](Receiver<Item> rx, OneshotSender<bool> left) -> Task<void> {
      { auto leaving = std::move(rx); }
      left.send(true);
      co_return;
    }(std::move(rx), std::move(left_tx)));
  } else {
    if (c.waiter_is_thread) {
      waiter = std::thread([rx = std::move(rx), done = std::move(outcome_tx)]() mutable {
        done.send(!rx.blocking_recv().has_value());
      });
    } else {
      rt.spawn([](Receiver<Item> rx, OneshotSender<bool> done) -> Task<void> {
        done.send(!(co_await rx.recv()).has_value());
      }(std::move(rx), std::move(outcome_tx)));
    }
    rt.spawn([](Sender<Item> tx, OneshotSender<bool> left) -> Task<void> {
      { auto leaving = std::move(tx); }
      left.send(true);
      co_return;
    }(std::move(tx), std::move(left_tx)));
  }

  auto outcome = outcome_rx.blocking_recv_for(kPatience);
  ASSERT_TRUE(outcome.has_value()) << "the waiting side was never woken";
  EXPECT_TRUE(*outcome);
  ASSERT_TRUE(left_rx.blocking_recv_for(kPatience).has_value());
  if (waiter.joinable()) waiter.join();
  if (c.receiver_leaves) {
    EXPECT_FALSE(tx.try_send(token));
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(token.use_count(), 1) << "a value left in the channel was not freed";
  }
}

INSTANTIATE_TEST_SUITE_P(Channel, ChannelDeparture,
                         ::testing::Values(Departure{"TaskSenderReceiverLeaves", false, true},
                                           Departure{"ThreadSenderReceiverLeaves", true, true},
                                           Departure{"TaskReceiverSenderLeaves", false, false},
                                           Departure{"ThreadReceiverSenderLeaves", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A receive with a deadline, from a task and from a thread.
enum class Before { value_queued, nothing, senders_gone, value_while_waiting };

struct DeadlineCase {
  const char* name;
  bool from_thread;
  Before before;
  RecvStatus expected;
};

class ChannelDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(ChannelDeadline, GivesValueTimeoutOrEnd) {
  const DeadlineCase& c = GetParam();
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  auto [tx, rx] = channel<int>(4);
  if (c.before == Before::value_queued) {
    ASSERT_TRUE(tx.try_send(7));
  }
  if (c.before == Before::senders_gone) tx = Sender<int>();
  const auto limit = c.before == Before::nothing ? 20ms : std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);

  RecvResult<int> result;
  if (c.from_thread) {
    std::thread late;
    if (c.before == Before::value_while_waiting) {
      late = std::thread([tx = tx]() mutable { tx.blocking_send(7); });
    }
    result = rx.blocking_recv_for(limit);
    if (late.joinable()) late.join();
  } else {
    auto [result_tx, result_rx] = oneshot<RecvResult<int>>();
    rt.spawn([](Receiver<int>& rx, std::chrono::milliseconds limit, OneshotSender<RecvResult<int>> out) -> Task<void> {
      out.send(co_await rx.recv_for(limit));
    }(rx, limit, std::move(result_tx)));
    if (c.before == Before::value_while_waiting) {
      // Spawned second: runs once the receiver is already waiting.
      rt.spawn([](Sender<int> tx) -> Task<void> { co_await tx.send(7); }(tx));
    }
    result = *result_rx.blocking_recv();
  }

  EXPECT_EQ(result.status, c.expected);
  if (c.expected == RecvStatus::value) {
    EXPECT_EQ(*result, 7);
  }

  if (c.before == Before::nothing) {
    // The receiver that gave up must not swallow the next value.
    ASSERT_TRUE(tx.try_send(8));
    EXPECT_EQ(*rx.blocking_recv_for(kPatience), 8);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Channel, ChannelDeadline,
    ::testing::Values(DeadlineCase{"TaskValueQueued", false, Before::value_queued, RecvStatus::value},
                      DeadlineCase{"TaskNothing", false, Before::nothing, RecvStatus::timeout},
                      DeadlineCase{"TaskSendersGone", false, Before::senders_gone, RecvStatus::closed},
                      DeadlineCase{"TaskValueWhileWaiting", false, Before::value_while_waiting, RecvStatus::value},
                      DeadlineCase{"ThreadValueQueued", true, Before::value_queued, RecvStatus::value},
                      DeadlineCase{"ThreadNothing", true, Before::nothing, RecvStatus::timeout},
                      DeadlineCase{"ThreadSendersGone", true, Before::senders_gone, RecvStatus::closed},
                      DeadlineCase{"ThreadValueWhileWaiting", true, Before::value_while_waiting, RecvStatus::value}),
    [](const auto& info) { return std::string(info.param.name); });

// Plain threads and tasks on both ends of small channels, so both sides keep waiting on
// each other; every value arrives once and in order.
TEST(Channel, ThreadsAndTasksShareChannelsBothWays) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  constexpr int kCount = 20'000;

  auto [to_task, from_thread] = channel<int>(2);
  std::thread producer([tx = std::move(to_task)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });

  auto [to_thread, from_task] = channel<int>(2);
  std::vector<int> thread_got;
  std::thread consumer([rx = std::move(from_task), &thread_got]() mutable {
    while (auto v = rx.blocking_recv()) thread_got.push_back(*v);
  });

  // The relay task: from the producer thread to the consumer thread.
  int task_expected = 0;
  rt.block_on([&]() -> Task<void> {
    auto tx = std::move(to_thread);
    while (auto v = co_await from_thread.recv()) {
      EXPECT_EQ(*v, task_expected++);
      EXPECT_TRUE(co_await tx.send(*v * 2));
    }
  }());
  producer.join();
  consumer.join();

  EXPECT_EQ(task_expected, kCount);
  ASSERT_EQ(thread_got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(thread_got[i], i * 2);
}

// Many producers of both kinds against a one-slot channel and a receiver that keeps
// switching between waiting with and without a deadline: nothing lost, nothing doubled.
TEST(Channel, NoValueIsLostUnderContention) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  constexpr int kProducers = 8, kEach = 2'000;
  auto [tx, rx] = channel<int>(1);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    if (p % 2 == 0) {
      threads.emplace_back([tx = tx, p]() mutable {
        for (int i = 0; i < kEach; ++i) tx.blocking_send(p * kEach + i);
      });
    } else {
      rt.spawn([](Sender<int> tx, int p) -> Task<void> {
        for (int i = 0; i < kEach; ++i) co_await tx.send(p * kEach + i);
      }(tx, p));
    }
  }
  tx = Sender<int>();

  std::vector<int> seen(kProducers * kEach, 0);
  rt.block_on([&]() -> Task<void> {
    for (int n = 0;; ++n) {
      if (n % 3 == 0) {
        auto r = co_await rx.recv_for(1ms);
        if (r.is_closed()) break;
        if (r) ++seen[*r];
      } else {
        auto v = co_await rx.recv();
        if (!v) break;
        ++seen[*v];
      }
    }
  }());
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen, std::vector<int>(kProducers * kEach, 1));
}

}  // namespace
}  // namespace harkwell::rt

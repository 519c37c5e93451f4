#pragma once
// A one-time "done" signal that any number of tasks can wait for, with a time limit.

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/runtime/runtime.h"

namespace harkwell::recording {

struct Unit {};

class Completion {
 public:
  void complete() {
    std::vector<rt::OneshotSender<Unit>> waiters;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      waiters.swap(waiters_);
    }
    for (auto& w : waiters) w.send(Unit{});
  }

  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // True once completed; false when the limit passed first.
  rt::Task<bool> wait_for(std::chrono::steady_clock::duration limit) {
    rt::OneshotReceiver<Unit> rx;
    {
      std::lock_guard lock(mutex_);
      if (done_) co_return true;
      auto [tx, r] = rt::oneshot<Unit>();
      waiters_.push_back(std::move(tx));
      rx = std::move(r);
    }
    auto got = co_await rx.recv_for(limit);
    co_return !got.is_timeout();
  }

  rt::Task<void> wait() {
    // co_await stays out of loop and branch conditions: GCC 12 miscompiles it there.
    for (;;) {
      const bool done = co_await wait_for(std::chrono::hours(1));
      if (done) co_return;
    }
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
  std::vector<rt::OneshotSender<Unit>> waiters_;
};

}  // namespace harkwell::recording

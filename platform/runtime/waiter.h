// A party suspended on a runtime primitive: a coroutine, resumed by posting its completion
// handler to its own executor, or a plain thread parked on a condition variable. Both
// kinds wait in the same queues, which is what lets threads and tasks share a channel.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace harkwell::rt::detail {

// complete() is called at most once, with the owning primitive's mutex held, and never
// runs the waiter's code inline (a coroutine is resumed through its executor's queue).
template <class Result>
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(Result result) = 0;
};

template <class Result, class Handler>
class AsyncWaiter final : public Waiter<Result> {
 public:
  explicit AsyncWaiter(Handler handler)
      : handler_(std::move(handler)), executor_(asio::get_associated_executor(handler_)) {}

  void complete(Result result) override {
    if (timer_) timer_->cancel();
    asio::post(executor_, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  // Starts a deadline; on_expiry runs on the waiter's executor unless complete() came first.
  template <class OnExpiry>
  void arm_timer(std::chrono::steady_clock::duration timeout, OnExpiry on_expiry) {
    timer_.emplace(executor_, timeout);
    timer_->async_wait([on_expiry = std::move(on_expiry)](const asio::error_code& ec) mutable {
      if (!ec) on_expiry();
    });
  }

 private:
  Handler handler_;
  asio::associated_executor_t<Handler> executor_;
  std::optional<asio::steady_timer> timer_;
};

template <class Result>
class BlockingWaiter final : public Waiter<Result> {
 public:
  void complete(Result result) override {
    result_.emplace(std::move(result));
    ready_.notify_one();
  }

  // Both waits are entered with the owner's mutex held through `lock`, the same mutex
  // complete() runs under, so a completion can never slip in unseen.
  Result wait(std::unique_lock<std::mutex>& lock) {
    ready_.wait(lock, [this] { return result_.has_value(); });
    return std::move(*result_);
  }

  std::optional<Result> wait_until(std::unique_lock<std::mutex>& lock,
                                   std::chrono::steady_clock::time_point deadline) {
    if (!ready_.wait_until(lock, deadline, [this] { return result_.has_value(); })) return std::nullopt;
    return std::move(*result_);
  }

 private:
  std::condition_variable ready_;
  std::optional<Result> result_;
};

// Resumes a coroutine at once with a result found while starting the operation.
template <class Handler, class Result>
void post_result(Handler handler, Result result) {
  auto executor = asio::get_associated_executor(handler);
  asio::post(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
    std::move(handler)(std::move(result));
  });
}

}  // namespace harkwell::rt::detail

#include "platform/runtime/async_mutex.h"

namespace harkwell::rt {

void AsyncLock::unlock() {
  if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

Task<AsyncLock> AsyncMutex::lock() {
  if (auto held = try_lock()) co_return std::move(*held);
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  auto initiation = [this](auto handler) {
    auto* self = this;  // the lambda may be gone once the waiter is queued
    std::lock_guard guard(self->mutex_);
    if (!self->locked_) {
      self->locked_ = true;
      detail::post_result(std::move(handler), AsyncLock(self));
      return;
    }
    using Node = detail::AsyncWaiter<AsyncLock, decltype(handler)>;
    self->waiters_.push_back(std::make_shared<Node>(std::move(handler)));
  };
  auto lock = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(AsyncLock)>(
      std::move(initiation), asio::use_awaitable);
  co_return lock;
}

std::optional<AsyncLock> AsyncMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncLock(this);
}

AsyncLock AsyncMutex::blocking_lock() {
  std::unique_lock guard(mutex_);
  if (!locked_) {
    locked_ = true;
    return AsyncLock(this);
  }
  auto waiter = std::make_shared<detail::BlockingWaiter<AsyncLock>>();
  waiters_.push_back(waiter);
  return waiter->wait(guard);
}

void AsyncMutex::unlock() {
  std::lock_guard guard(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Hand the lock over without releasing it in between.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->complete(AsyncLock(this));
}

}  // namespace harkwell::rt

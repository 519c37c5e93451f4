// A mutex for tasks: a task that has to wait is suspended, so its worker thread keeps
// running other tasks. Ownership passes straight to the longest waiter on unlock, so
// waiters are served in order and a newcomer never overtakes them.
#pragma once

#include "platform/runtime/task.h"
#include "platform/runtime/waiter.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace harkwell::rt {

class AsyncMutex;

// Holds an AsyncMutex until it is destroyed or unlock() is called.
class [[nodiscard]] AsyncLock {
 public:
  AsyncLock() = default;
  AsyncLock(AsyncLock&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& other) noexcept {
    if (this != &other) {
      unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock() { unlock(); }

  void unlock();
  bool owns_lock() const { return mutex_ != nullptr; }
  explicit operator bool() const { return owns_lock(); }

 private:
  friend class AsyncMutex;
  explicit AsyncLock(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutex* mutex_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<AsyncLock> lock();
  std::optional<AsyncLock> try_lock();
  // For a plain thread outside the runtime; blocks that thread.
  AsyncLock blocking_lock();

 private:
  friend class AsyncLock;
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<detail::Waiter<AsyncLock>>> waiters_;
};

template <class T>
class AsyncMutexed;

// Access to the value of an AsyncMutexed while its lock is held.
template <class T>
class [[nodiscard]] Guard {
 public:
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }
  void unlock() {
    lock_.unlock();
    value_ = nullptr;
  }

 private:
  friend class AsyncMutexed<T>;
  Guard(AsyncLock lock, T* value) : lock_(std::move(lock)), value_(value) {}
  AsyncLock lock_;
  T* value_;
};

// A value reachable only through its asynchronous mutex.
template <class T>
class AsyncMutexed {
 public:
  template <class... Args>
  explicit AsyncMutexed(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Guard<T>> lock() {
    auto held = co_await mutex_.lock();
    co_return Guard<T>(std::move(held), &value_);
  }
  std::optional<Guard<T>> try_lock() {
    auto held = mutex_.try_lock();
    if (!held) return std::nullopt;
    return Guard<T>(std::move(*held), &value_);
  }
  Guard<T> blocking_lock() { return Guard<T>(mutex_.blocking_lock(), &value_); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace harkwell::rt

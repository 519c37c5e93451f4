// Channels between tasks and plain threads. Each end can be used from a coroutine
// (send/recv) or from a thread outside the runtime (blocking_send/blocking_recv), on the
// same channel at the same time.
//
// A channel is a mutex, a queue and two lists of waiters. Values are handed over directly:
// a sender that finds a receiver waiting gives it the value, and a receiver that frees a
// slot moves the first waiting sender's value into the queue and resumes it. So a wake-up
// always carries its result and none can be lost, and both sides are served in order.
#pragma once

#include "platform/runtime/task.h"
#include "platform/runtime/waiter.h"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace harkwell::rt {

enum class RecvStatus { value, timeout, closed };

// The outcome of a receive with a time limit.
template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::closed;
  std::optional<T> value;  // set exactly when status == RecvStatus::value

  static RecvResult of(T v) { return {RecvStatus::value, std::move(v)}; }
  static RecvResult timed_out() { return {RecvStatus::timeout, std::nullopt}; }
  static RecvResult ended() { return {RecvStatus::closed, std::nullopt}; }

  bool has_value() const { return status == RecvStatus::value; }
  bool is_timeout() const { return status == RecvStatus::timeout; }
  bool is_closed() const { return status == RecvStatus::closed; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return *value; }
  T&& operator*() && { return std::move(*value); }
  T* operator->() { return &*value; }
};

namespace detail {

enum class SendOutcome { sent, full, closed };

template <class T>
struct ChannelState {
  using RecvWaiter = Waiter<RecvResult<T>>;
  struct PendingSend {
    T value;
    std::shared_ptr<Waiter<bool>> waiter;
  };

  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;
  std::deque<std::shared_ptr<RecvWaiter>> receivers;
  std::deque<PendingSend> pending_sends;

  // All *_locked members run with `mutex` held.
  SendOutcome try_send_locked(T& value) {
    if (!receiver_open) return SendOutcome::closed;
    if (!receivers.empty()) {
      auto waiter = std::move(receivers.front());
      receivers.pop_front();
      waiter->complete(RecvResult<T>::of(std::move(value)));
      return SendOutcome::sent;
    }
    if (items.size() < capacity) {
      items.push_back(std::move(value));
      return SendOutcome::sent;
    }
    return SendOutcome::full;
  }

  // nullopt: nothing yet, the caller has to wait.
  std::optional<RecvResult<T>> try_recv_locked() {
    if (!items.empty()) {
      auto result = RecvResult<T>::of(std::move(items.front()));
      items.pop_front();
      admit_pending_send_locked();
      return result;
    }
    if (!pending_sends.empty()) {
      auto pending = std::move(pending_sends.front());
      pending_sends.pop_front();
      pending.waiter->complete(true);
      return RecvResult<T>::of(std::move(pending.value));
    }
    if (senders == 0) return RecvResult<T>::ended();
    return std::nullopt;
  }

  void admit_pending_send_locked() {
    if (pending_sends.empty() || items.size() >= capacity) return;
    auto pending = std::move(pending_sends.front());
    pending_sends.pop_front();
    items.push_back(std::move(pending.value));
    pending.waiter->complete(true);
  }

  // Removes a waiter whose deadline passed; false when a value or the end reached it first.
  bool withdraw_locked(const RecvWaiter* waiter) {
    auto it = std::find_if(receivers.begin(), receivers.end(),
                           [waiter](const auto& w) { return w.get() == waiter; });
    if (it == receivers.end()) return false;
    receivers.erase(it);
    return true;
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders != 0) return;
    // Values still queued or held by waiting senders stay receivable; the end comes after.
    if (!items.empty() || !pending_sends.empty()) return;
    auto waiting = std::move(receivers);
    receivers.clear();
    for (auto& w : waiting) w->complete(RecvResult<T>::ended());
  }

  void drop_receiver() {
    std::deque<T> dropped_items;
    std::deque<PendingSend> dropped_sends;
    {
      std::lock_guard lock(mutex);
      receiver_open = false;
      dropped_items.swap(items);
      dropped_sends.swap(pending_sends);
      for (auto& p : dropped_sends) p.waiter->complete(false);
      auto waiting = std::move(receivers);
      receivers.clear();
      for (auto& w : waiting) w->complete(RecvResult<T>::ended());
    }
    // The values are destroyed outside the lock: their destructors may use this channel.
  }
};

}  // namespace detail

template <class T>
class Receiver;

// The sending end. Copies share the channel; the receiver sees the end of the stream once
// every copy is gone. A default-constructed or moved-from sender is detached: sends fail.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits while the channel is full; false (the value dropped) when the receiver is gone.
  Task<bool> send(T value) {
    auto state = state_;
    if (!state) co_return false;
    {
      std::lock_guard lock(state->mutex);
      switch (state->try_send_locked(value)) {
        case detail::SendOutcome::sent: co_return true;
        case detail::SendOutcome::closed: co_return false;
        case detail::SendOutcome::full: break;
      }
    }
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto initiation = [state, &value](auto handler) {
      // Copied first: once the waiter is queued this coroutine may resume elsewhere
      // and destroy everything it owns, this initiating lambda included.
      auto st = state;
      std::lock_guard lock(st->mutex);
      auto outcome = st->try_send_locked(value);
      if (outcome != detail::SendOutcome::full) {
        detail::post_result(std::move(handler), outcome == detail::SendOutcome::sent);
        return;
      }
      using Node = detail::AsyncWaiter<bool, decltype(handler)>;
      st->pending_sends.push_back({std::move(value), std::make_shared<Node>(std::move(handler))});
    };
    const bool sent = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        std::move(initiation), asio::use_awaitable);
    co_return sent;
  }

  // The same from a plain thread: blocks the calling thread while the channel is full.
  bool blocking_send(T value) {
    auto state = state_;
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    switch (state->try_send_locked(value)) {
      case detail::SendOutcome::sent: return true;
      case detail::SendOutcome::closed: return false;
      case detail::SendOutcome::full: break;
    }
    auto waiter = std::make_shared<detail::BlockingWaiter<bool>>();
    state->pending_sends.push_back({std::move(value), waiter});
    return waiter->wait(lock);
  }

  // Never waits: false when the channel is full or the receiver is gone.
  bool try_send(T value) {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->try_send_locked(value) == detail::SendOutcome::sent;
  }

  // True once the receiver is gone (every later send fails).
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (auto state = std::move(state_)) state->drop_sender();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end (one per channel). Dropping it fails every pending and later send and
// destroys the values still queued.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; nullopt once every sender is gone and the queue is drained.
  Task<std::optional<T>> recv() {
    auto result = co_await receive(std::nullopt);
    co_return std::move(result.value);
  }

  // As recv(), giving up after `timeout`.
  Task<RecvResult<T>> recv_for(std::chrono::steady_clock::duration timeout) {
    return receive(timeout);
  }

  std::optional<T> blocking_recv() {
    auto state = state_;
    if (!state) return std::nullopt;
    std::unique_lock lock(state->mutex);
    if (auto ready = state->try_recv_locked()) return std::move(ready->value);
    auto waiter = std::make_shared<detail::BlockingWaiter<RecvResult<T>>>();
    state->receivers.push_back(waiter);
    return waiter->wait(lock).value;
  }

  RecvResult<T> blocking_recv_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto state = state_;
    if (!state) return RecvResult<T>::ended();
    std::unique_lock lock(state->mutex);
    if (auto ready = state->try_recv_locked()) return std::move(*ready);
    auto waiter = std::make_shared<detail::BlockingWaiter<RecvResult<T>>>();
    state->receivers.push_back(waiter);
    if (auto result = waiter->wait_until(lock, deadline)) return std::move(*result);
    state->withdraw_locked(waiter.get());
    return RecvResult<T>::timed_out();
  }

  // Never waits: a value, a timeout (nothing queued yet) or the end.
  RecvResult<T> try_recv() {
    if (!state_) return RecvResult<T>::ended();
    std::lock_guard lock(state_->mutex);
    if (auto ready = state_->try_recv_locked()) return std::move(*ready);
    return RecvResult<T>::timed_out();
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (auto state = std::move(state_)) state->drop_receiver();
  }

  Task<RecvResult<T>> receive(std::optional<std::chrono::steady_clock::duration> timeout) {
    auto state = state_;
    if (!state) co_return RecvResult<T>::ended();
    {
      std::lock_guard lock(state->mutex);
      if (auto ready = state->try_recv_locked()) co_return std::move(*ready);
    }
    auto initiation = [state, timeout](auto handler) {  // named: see send()
      auto st = state;  // see Sender::send
      const auto limit = timeout;
      std::lock_guard lock(st->mutex);
      if (auto ready = st->try_recv_locked()) {
        detail::post_result(std::move(handler), std::move(*ready));
        return;
      }
      using Node = detail::AsyncWaiter<RecvResult<T>, decltype(handler)>;
      auto node = std::make_shared<Node>(std::move(handler));
      if (limit) {
        node->arm_timer(*limit, [st, weak = std::weak_ptr<Node>(node)] {
          auto waiter = weak.lock();
          if (!waiter) return;
          std::lock_guard expiry_lock(st->mutex);
          if (st->withdraw_locked(waiter.get())) waiter->complete(RecvResult<T>::timed_out());
        });
      }
      st->receivers.push_back(std::move(node));
    };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(RecvResult<T>)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A channel holding at most `capacity` values (at least 1): send waits while it is full.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a bounded channel needs a capacity of at least 1");
  return make_channel<T>(capacity);
}

// A channel without a limit: send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace harkwell::rt

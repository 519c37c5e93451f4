#pragma once
// A plain thread-safe queue between threads that may block: any number of senders (copies),
// one receiver. The receiver sees the end once every sender is gone; a sender learns that the
// receiver is gone from send() returning false. A queue made with a capacity holds at most
// that many items: send() waits for room, try_send() answers Full instead.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace harkwell::capture {

enum class RecvStatus { Value, Empty, Timeout, Closed };
enum class SendStatus { Sent, Full, Closed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;
};

namespace detail {
template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable cv;
  std::condition_variable room;  // senders waiting for a full queue
  std::size_t capacity = std::numeric_limits<std::size_t>::max();
  std::deque<T> items;
  int senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class BlockingSender {
 public:
  BlockingSender() = default;
  explicit BlockingSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  BlockingSender(const BlockingSender& o) : core_(o.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  BlockingSender(BlockingSender&& o) noexcept : core_(std::move(o.core_)) {}
  BlockingSender& operator=(BlockingSender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~BlockingSender() { reset(); }

  // False when the receiver is gone (the value is dropped). Waits while the queue is full.
  bool send(T value) {
    if (!core_) return false;
    {
      std::unique_lock lock(core_->mutex);
      core_->room.wait(lock, [&] { return !core_->receiver_alive || core_->items.size() < core_->capacity; });
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return true;
  }

  // Never waits: a full queue keeps the value out (Full), a gone receiver drops it (Closed).
  SendStatus try_send(T&& value) {
    if (!core_) return SendStatus::Closed;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return SendStatus::Closed;
      if (core_->items.size() >= core_->capacity) return SendStatus::Full;
      core_->items.push_back(std::move(value));
    }
    core_->cv.notify_one();
    return SendStatus::Sent;
  }

  // Drops this sender now.
  void reset() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->cv.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(core_); }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class BlockingReceiver {
 public:
  BlockingReceiver() = default;
  explicit BlockingReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  BlockingReceiver(BlockingReceiver&&) noexcept = default;
  BlockingReceiver& operator=(BlockingReceiver&& o) noexcept {
    BlockingReceiver old(std::move(*this));
    core_ = std::move(o.core_);
    return *this;
  }
  ~BlockingReceiver() { reset(); }

  // Waits for the next value; nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->cv.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop_locked();
  }

  Received<T> recv_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(core_->mutex);
    if (!core_->cv.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->senders == 0; }))
      return {RecvStatus::Timeout, std::nullopt};
    auto v = pop_locked();
    return v ? Received<T>{RecvStatus::Value, std::move(v)} : Received<T>{RecvStatus::Closed, std::nullopt};
  }

  Received<T> try_recv() {
    std::lock_guard lock(core_->mutex);
    if (core_->items.empty())
      return {core_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty, std::nullopt};
    return {RecvStatus::Value, pop_locked()};
  }

  void reset() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_->room.notify_all();
    core_.reset();
  }

 private:
  std::optional<T> pop_locked() {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->items.front()));
    core_->items.pop_front();
    core_->room.notify_one();
    return v;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<BlockingSender<T>, BlockingReceiver<T>> blocking_channel(
    std::size_t capacity = std::numeric_limits<std::size_t>::max()) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->capacity = capacity;
  return {BlockingSender<T>(core), BlockingReceiver<T>(core)};
}

}  // namespace harkwell::capture

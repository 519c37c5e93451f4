// A one-time signal carrying a value: the receiver gets it, or nullopt when the sender
// went away without sending.
#pragma once

#include "platform/runtime/channel.h"

namespace harkwell::rt {

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}

  // Delivers the value; false when it was already sent or the receiver is gone.
  bool send(T value) {
    Sender<T> tx = std::move(tx_);
    return tx.try_send(std::move(value));
  }
  bool is_closed() const { return tx_.is_closed(); }

 private:
  Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  Task<std::optional<T>> recv() { return rx_.recv(); }
  Task<RecvResult<T>> recv_for(std::chrono::steady_clock::duration timeout) { return rx_.recv_for(timeout); }
  std::optional<T> blocking_recv() { return rx_.blocking_recv(); }
  RecvResult<T> blocking_recv_for(std::chrono::steady_clock::duration timeout) {
    return rx_.blocking_recv_for(timeout);
  }
  RecvResult<T> try_recv() { return rx_.try_recv(); }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = channel<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace harkwell::rt

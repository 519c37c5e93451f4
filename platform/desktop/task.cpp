/*
 * Turns a coroutine's result, or a function's result on the main thread, into a Reply, with
 * exceptions caught and converted to replies on the way.
 */
#include "platform/desktop/task.h"

namespace harkwell::desktop {

namespace {

rt::Task<void> answer(Responder respond, rt::Task<Reply> task) {
  std::optional<Reply> reply;
  try {
    reply = co_await std::move(task);
  } catch (...) {
    reply = reply_of_exception(std::current_exception());
  }
  // Outside the try block, so an exception thrown while responding cannot trigger a second answer.
  respond(std::move(*reply));
}

}  // namespace

void respond_with_task(Responder respond, rt::Task<Reply> task) {
  rt::Runtime::global().spawn(answer(std::move(respond), std::move(task)));
}

rt::OneshotReceiver<Reply> reply_on_main(AppHandle& app, std::function<Reply()> fn) {
  auto [tx, rx] = rt::oneshot<Reply>();
  app.run_on_main([tx = std::move(tx), fn = std::move(fn)]() mutable {
    Reply reply;
    try {
      reply = fn();
    } catch (...) {
      reply = reply_of_exception(std::current_exception());
    }
    tx.send(std::move(reply));
  });
  return std::move(rx);
}

}  // namespace harkwell::desktop

#include "platform/desktop/task.h"

namespace harkwell::desktop {

namespace {

rt::Task<void> answer(Responder respond, rt::Task<Reply> task) {
  std::optional<Reply> reply;
  try {
    reply = co_await std::move(task);
  } catch (const std::exception& e) {
    reply = Reply::error(e.what());
  } catch (...) {
    reply = Reply::error("the command failed");
  }
  respond(std::move(*reply));
}

}  // namespace

void respond_with_task(Responder respond, rt::Task<Reply> task) {
  rt::Runtime::global().spawn(answer(std::move(respond), std::move(task)));
}

}  // namespace harkwell::desktop

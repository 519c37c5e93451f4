// Commands whose work runs as a task on the asynchronous runtime, and the hand-off of a
// command's last step to the main thread.
#pragma once

#include "platform/desktop/app.h"
#include "platform/desktop/ipc.h"
#include "platform/runtime/runtime.h"

#include <functional>

namespace harkwell::desktop {

// Starts the task on the global runtime and returns at once; the task's result answers the
// call, and an exception escaping it answers with its text. The transport hands the answer
// to the page on the main thread.
void respond_with_task(Responder respond, rt::Task<Reply> task);

// Runs fn on the main thread (for work on what only that thread touches) and hands its reply
// to the receiver; an exception escaping fn becomes an error reply with its text. The
// receiver gets nothing when the application ends before fn runs. Any thread.
rt::OneshotReceiver<Reply> reply_on_main(AppHandle& app, std::function<Reply()> fn);

}  // namespace harkwell::desktop

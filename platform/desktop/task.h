// Commands whose work runs as a task on the asynchronous runtime.
#pragma once

#include "platform/desktop/ipc.h"
#include "platform/runtime/runtime.h"

namespace harkwell::desktop {

// Starts the task on the global runtime and returns at once; the task's result answers the
// call, and an exception escaping it answers with its text. The transport hands the answer
// to the page on the main thread.
void respond_with_task(Responder respond, rt::Task<Reply> task);

}  // namespace harkwell::desktop

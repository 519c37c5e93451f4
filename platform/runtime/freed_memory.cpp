#include "platform/runtime/freed_memory.h"

#include <malloc.h>

#include <atomic>

#include "platform/runtime/runtime.h"

namespace harkwell::rt {

void return_freed_memory() {
  static std::atomic<bool> queued{false};
  if (queued.exchange(true)) return;
  detail::Job job([] {
    queued = false;  // memory freed from now on needs another pass
    ::malloc_trim(0);
  });
  Runtime* runtime = Runtime::current();
  if (!(runtime ? *runtime : Runtime::global()).run_blocking(job)) queued = false;
}

}  // namespace harkwell::rt

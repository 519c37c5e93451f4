/*
 * Adjusts two limits of the running process through the C library: open descriptors and the heap's
 * thresholds.
 */
#include "platform/desktop/process_limits.h"

#include <malloc.h>
#include <sys/resource.h>

namespace harkwell::desktop {

long raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // When raising fails, limit keeps the old values and those are reported.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // -1 stands for "unlimited" here and for an unreadable limit above.
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

void limit_heap_retention() {
  constexpr int kThreshold = 128 * 1024;
  // Setting either one stops both from moving.
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

}  // namespace harkwell::desktop

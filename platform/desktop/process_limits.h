// Limits of the process that the executables set at start.
#pragma once

namespace harkwell::desktop {

// Raises the soft limit of open descriptors to the hard limit: databases, recordings,
// connections and the web view's own files all count against it, and the default soft
// limit (often 1,024) is far below what the system grants. Returns the soft limit now in
// force (unchanged when it cannot be raised).
long raise_descriptor_limit();

// Keeps the allocator from holding on to freed memory. glibc raises its threshold for
// mapping a block on its own to the size of each such block freed (up to 32 MiB) and then
// keeps up to twice that free at the top of each heap, so every large call (a long text to
// count, a large body) can leave the process that much larger for good. Fixed at glibc's
// starting values, large blocks go back to the system when freed and heaps are trimmed.
void limit_heap_retention();

}  // namespace harkwell::desktop

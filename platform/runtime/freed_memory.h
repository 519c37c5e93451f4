// The return of freed memory to the system, off the runtime's workers.
#pragma once

namespace harkwell::rt {

// Gives the free memory inside the heaps back to the system, on the blocking pool (a trim
// walks every heap and must not hold a worker): many small blocks freed together (the
// arguments parsed from a large body, a run's buffers) leave whole pages free between blocks
// still in use, which no threshold returns. A request made while one is queued is folded into
// it.
void return_freed_memory();

}  // namespace harkwell::rt

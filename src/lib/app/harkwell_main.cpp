#include <cstdio>

#include "platform/desktop/process_limits.h"
#include "src/lib/shell.h"

int main(int argc, char** argv) {
  // Progress lines should reach a log file or the journal as they are printed, not in blocks.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  harkwell::desktop::raise_descriptor_limit();
  harkwell::desktop::limit_heap_retention();
  return harkwell::shell::run({argv, argv + argc});
}

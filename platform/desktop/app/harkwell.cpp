/*
 * Configures the application and runs it with its window; a context that cannot be built ends the
 * process with 101 instead.
 */
#include "platform/desktop/app/configure.h"
#include "platform/desktop/desktop.h"

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  harkwell::desktop::Builder builder;
  try {
    harkwell::app::configure(builder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to create the application context: %s\n", e.what());
    return 101;
  }
  return harkwell::desktop::run_desktop(builder, {harkwell::app::ui_files(), {argv, argv + argc}});
}

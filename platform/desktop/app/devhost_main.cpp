// harkwell-devhost --token <token> [--port <n>]: the application without a window, on
// 127.0.0.1, for browser tests. Prints "harkwell-devhost listening on <url>" when ready.
#include "platform/desktop/app/configure.h"
#include "platform/desktop/devhost.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  harkwell::desktop::DevhostOptions options;
  options.ui = harkwell::app::ui_files();
  options.args.assign(argv, argv + argc);
  // The environment is read before the arguments, so a --token on the command line wins.
  if (const char* t = std::getenv("HARKWELL_DEVHOST_TOKEN")) options.token = t;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // A flag that comes last, without its value, fails this test and ends in the usage text with
    // code 2, as an unknown argument does.
    if (a == "--token" && i + 1 < argc) {
      options.token = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: harkwell-devhost --token <token> [--port <n>]\n");
      return 2;
    }
  }
  options.on_ready = [](std::uint16_t port) {
    std::printf("harkwell-devhost listening on http://127.0.0.1:%u/\n", static_cast<unsigned>(port));
    // Output to a pipe is buffered in blocks; without the flush a test waiting for this line might
    // not see it.
    std::fflush(stdout);
  };
  harkwell::desktop::Builder builder;
  harkwell::app::configure(builder);
  return harkwell::desktop::run_devhost(builder, options);
}

// harkwell-devhost [--token <token>] [--port <n>]: the application without a window, on
// 127.0.0.1, for browser tests. Prints "harkwell-devhost listening on <url>" when ready.
// The token may also come from $HARKWELL_DEVHOST_TOKEN; without one a random token is made
// and a sign-in address (which sets the token cookie) is printed as well. Pages come from
// the compiled-in table, or from the folder $HARKWELL_UI_DIR when set (a fresh UI build).
#include "platform/desktop/devhost.h"
#include "platform/desktop/process_limits.h"
#include "src/lib/shell.h"

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  harkwell::desktop::raise_descriptor_limit();
  harkwell::desktop::limit_heap_retention();
  auto context = harkwell::shell::build_context_on_own_thread();
  if (!context) return 101;
  harkwell::desktop::DevhostOptions options;
  if (const char* dir = std::getenv("HARKWELL_UI_DIR"); dir && *dir) {
    options.ui = std::make_shared<harkwell::desktop::DirectoryUiProvider>(dir);
  } else {
    options.ui = std::make_shared<harkwell::shell::EmbeddedUi>(*context->ui_files);
  }
  options.args.assign(argv, argv + argc);
  if (const char* t = std::getenv("HARKWELL_DEVHOST_TOKEN")) options.token = t;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--token" && i + 1 < argc) {
      options.token = argv[++i];
    } else if (a == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: harkwell-devhost [--token <token>] [--port <n>]\n");
      return 2;
    }
  }
  const bool made_token = options.token.empty();
  if (made_token) {
    unsigned char bytes[24];
    std::ifstream random("/dev/urandom", std::ios::binary);
    if (!random.read(reinterpret_cast<char*>(bytes), sizeof bytes)) {
      std::fprintf(stderr, "harkwell-devhost: cannot make a token\n");
      return 101;
    }
    static const char* hex = "0123456789abcdef";
    for (unsigned char b : bytes) options.token += {hex[b >> 4], hex[b & 15]};
  }
  options.on_ready = [made_token, token = options.token](std::uint16_t port) {
    std::printf("harkwell-devhost listening on http://127.0.0.1:%u/\n", static_cast<unsigned>(port));
    if (made_token) std::printf("open http://127.0.0.1:%u/?token=%s\n", static_cast<unsigned>(port), token.c_str());
    std::fflush(stdout);
  };
  harkwell::desktop::Builder builder;
  harkwell::shell::configure(builder, context);
  return harkwell::desktop::run_devhost(builder, options);
}

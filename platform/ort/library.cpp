#include "platform/ort/library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace harkwell::ort {
namespace {

// The loader's reason for the last failed call; read once, as the loader clears it.
std::string last_reason() {
  const char* reason = ::dlerror();
  return reason ? reason : "unknown reason";
}

}  // namespace

void* open_library(const char* built_in, const char* fallback) {
  if (void* library = ::dlopen(built_in, RTLD_NOW | RTLD_LOCAL)) return library;
  // A file at the built-in path that is no library says more than the fallback's "not found".
  const std::string first = last_reason();
  if (void* library = ::dlopen(fallback, RTLD_NOW | RTLD_LOCAL)) return library;
  throw std::runtime_error(std::string("cannot load ONNX Runtime (") + fallback + "): " + first + "; then " +
                           last_reason());
}

}  // namespace harkwell::ort

// Opening the runtime's shared library. Internal to platform/ort (env.cpp and its tests).
#pragma once

namespace harkwell::ort {

// dlopen of `built_in` (the library the build compiled against), else of `fallback` (the name
// the loader searches for). Throws std::runtime_error naming the fallback and each attempt's
// own reason, the first one first: "cannot load ONNX Runtime (<fallback>): <built_in's
// reason>; then <fallback's reason>" (the loader's reasons name their file).
void* open_library(const char* built_in, const char* fallback);

}  // namespace harkwell::ort

// The one ONNX Runtime environment of the process, shared by every session (speech model,
// language model). Created on first use; thread-safe.
//
// The runtime library is not linked into the executable: a start of the application that runs
// no model (most of them: the first page needs none) never maps its 30 MB nor runs its
// initialisers. load_runtime() loads it and sets up the C++ interface (built with
// ORT_API_MANUAL_INIT); whatever makes runtime objects calls it first, and env() does.
#pragma once

#include <string>

#include <onnxruntime_cxx_api.h>

namespace harkwell::ort {

// Once per process, later calls return at once. Thread-safe. Throws std::runtime_error
// naming the library and the loader's reason for each attempt, the built-in path's first,
// when it cannot be loaded (then the next call tries again).
void load_runtime();

// The loaded runtime's version text ("1.22.0"); loads it first.
std::string runtime_version();

Ort::Env& env();

}  // namespace harkwell::ort

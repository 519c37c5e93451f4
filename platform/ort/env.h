// The one ONNX Runtime environment of the process, shared by every session (speech model,
// language model). Created on first use; thread-safe.
#pragma once

#include <onnxruntime_cxx_api.h>

namespace harkwell::ort {

Ort::Env& env();

}  // namespace harkwell::ort

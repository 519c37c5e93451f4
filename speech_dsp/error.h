#pragma once

#include <stdexcept>

namespace harkwell::dsp {

// Every failure of the denoiser and the resampler; what() is the one-line text
// the loaders print or pass on (ONNX Runtime's own text for model failures).
struct DspError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace harkwell::dsp

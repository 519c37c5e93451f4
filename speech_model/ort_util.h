// Helpers around ONNX Runtime values shared by both flavours.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace harkwell::speech {

// "[1, 1024]"
std::string shape_to_string(std::span<const int64_t> shape);

// A tensor output read without copying. Throws std::runtime_error with a short reason when the
// value is not a tensor of the expected element type.
template <class T>
struct TensorView {
  std::vector<int64_t> shape;
  std::span<const T> values;
};

TensorView<float> float_tensor(const Ort::Value& value);
TensorView<int64_t> int64_tensor(const Ort::Value& value);

// Runs a session, turning a runtime failure into SpeechModelError::Ort.
std::vector<Ort::Value> run_session(Ort::Session& session, std::span<const char* const> input_names,
                                    std::span<Ort::Value> inputs, std::span<const char* const> output_names);

const Ort::MemoryInfo& cpu_memory();

}  // namespace harkwell::speech

/*
 * Reads ONNX Runtime outputs through checked, non-owning views and runs sessions so that a runtime
 * failure reaches callers as SpeechModelError. Both public tensor readers go through one template
 * that checks the kind of value and its element type before touching the data. The CPU memory
 * description is shared, and its first use also loads the runtime.
 */
#include "speech_model/ort_util.h"

#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ort/env.h"
#include "speech_model/speech_model.h"

namespace harkwell::speech {
namespace {

const char* element_type_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "f32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "f64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "f16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "i64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "i32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "i8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "u8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    default: return "another type";
  }
}

template <class T>
TensorView<T> typed_tensor(const Ort::Value& value, ONNXTensorElementDataType want) {
  if (!value.IsTensor()) throw std::runtime_error("the value is not a tensor");
  auto info = value.GetTensorTypeAndShapeInfo();
  const auto type = info.GetElementType();
  if (type != want) {
    throw std::runtime_error(fmt::format("data type mismatch: expected {}, got {}", element_type_name(want),
                                         element_type_name(type)));
  }
  TensorView<T> view;
  view.shape = info.GetShape();
  // GetTensorData does not check T against the stored type, so the comparison above keeps this
  // read valid. The span borrows the tensor's memory and must not outlive value, while shape is a
  // copy.
  view.values = std::span<const T>(value.GetTensorData<T>(), info.GetElementCount());
  return view;
}

}  // namespace

std::string shape_to_string(std::span<const int64_t> shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

TensorView<float> float_tensor(const Ort::Value& value) {
  return typed_tensor<float>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

TensorView<int64_t> int64_tensor(const Ort::Value& value) {
  return typed_tensor<int64_t>(value, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

// Names and values pair up by position, and the count comes from inputs alone, so input_names
// needs at least inputs.size() entries.
std::vector<Ort::Value> run_session(Ort::Session& session, std::span<const char* const> input_names,
                                    std::span<Ort::Value> inputs, std::span<const char* const> output_names) {
  try {
    return session.Run(Ort::RunOptions{nullptr}, input_names.data(), inputs.data(), inputs.size(),
                       output_names.data(), output_names.size());
  } catch (const Ort::Exception& e) {
    throw SpeechModelError::ort(e.what());
  }
}

const Ort::MemoryInfo& cpu_memory() {
  // The comma operator loads the runtime before CreateCpu calls into it. If either throws, the
  // static stays unset and the next call tries again.
  static const Ort::MemoryInfo info = (ort::load_runtime(), Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault));
  return info;
}

}  // namespace harkwell::speech

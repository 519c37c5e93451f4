#include "speech_dsp/denoiser.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <fmt/format.h>

namespace harkwell::dsp {
namespace {

Ort::Env& ort_env() {
  static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "harkwell-denoiser");
  return env;
}

constexpr std::array<const char*, 3> kInputNames{"input_frame", "states", "atten_lim_db"};
constexpr std::array<const char*, 2> kOutputNames{"enhanced_audio_frame", "new_states"};

// The elements of a float output tensor, in order.
std::span<const float> float_values(const Ort::Value& value, const char* name) {
  if (!value.IsTensor()) throw DspError(fmt::format("Output {} is not a tensor", name));
  auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw DspError(fmt::format("Output {} is not a float tensor", name));
  return {value.GetTensorData<float>(), info.GetElementCount()};
}

}  // namespace

struct StreamingDenoiser::Model {
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

StreamingDenoiser::StreamingDenoiser(std::unique_ptr<Model> model)
    : model_(std::move(model)), state_(kDenoiserStateSize, 0.0f) {
  buffer_.reserve(2 * kDenoiserHopSize);
}
StreamingDenoiser::StreamingDenoiser(StreamingDenoiser&&) noexcept = default;
StreamingDenoiser& StreamingDenoiser::operator=(StreamingDenoiser&&) noexcept = default;
StreamingDenoiser::~StreamingDenoiser() = default;

StreamingDenoiser load_denoiser(const std::string& model_path) {
  try {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(1);
    auto model = std::make_unique<StreamingDenoiser::Model>();
    model->session = Ort::Session(ort_env(), model_path.c_str(), options);
    return StreamingDenoiser(std::move(model));
  } catch (const Ort::Exception& e) {
    throw DspError(e.what());
  }
}

std::vector<float> StreamingDenoiser::denoise_frame(std::span<const float> frame, float atten_lim_db) {
  if (frame.size() != kDenoiserHopSize)
    throw DspError(fmt::format("Expected frame of size {}, got {}", kDenoiserHopSize, frame.size()));

  // The tensors only borrow our buffers; the model never writes its inputs.
  const std::array<int64_t, 1> frame_shape{static_cast<int64_t>(frame.size())};
  const std::array<int64_t, 1> state_shape{static_cast<int64_t>(state_.size())};
  const std::array<int64_t, 1> limit_shape{1};
  std::array<Ort::Value, 3> inputs{
      Ort::Value::CreateTensor<float>(model_->memory, const_cast<float*>(frame.data()), frame.size(),
                                      frame_shape.data(), frame_shape.size()),
      Ort::Value::CreateTensor<float>(model_->memory, state_.data(), state_.size(), state_shape.data(),
                                      state_shape.size()),
      Ort::Value::CreateTensor<float>(model_->memory, &atten_lim_db, 1, limit_shape.data(),
                                      limit_shape.size()),
  };

  try {
    auto outputs = model_->session.Run(Ort::RunOptions{nullptr}, kInputNames.data(), inputs.data(),
                                       inputs.size(), kOutputNames.data(), kOutputNames.size());
    const auto enhanced = float_values(outputs[0], kOutputNames[0]);
    const auto next_state = float_values(outputs[1], kOutputNames[1]);
    std::vector<float> result(enhanced.begin(), enhanced.end());
    state_.assign(next_state.begin(), next_state.end());  // keeps its storage from hop to hop
    return result;
  } catch (const Ort::Exception& e) {
    throw DspError(e.what());
  }
}

std::vector<float> StreamingDenoiser::denoise_samples(std::span<const float> samples, float atten_lim_db) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  std::vector<float> output;
  output.reserve(buffer_.size() / kDenoiserHopSize * kDenoiserHopSize);
  std::size_t done = 0;
  while (buffer_.size() - done >= kDenoiserHopSize) {
    try {
      auto hop = denoise_frame(std::span<const float>(buffer_).subspan(done, kDenoiserHopSize), atten_lim_db);
      output.insert(output.end(), hop.begin(), hop.end());
    } catch (...) {
      // The failing hop (and any after it) stays buffered; hops already run are consumed.
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
      throw;
    }
    done += kDenoiserHopSize;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
  return output;
}

}  // namespace harkwell::dsp

#include "speech_dsp/denoiser.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <fmt/format.h>

#include "platform/ort/env.h"
#include "platform/ort/session.h"

namespace harkwell::dsp {
namespace {

constexpr std::array<const char*, 3> kInputNames{"input_frame", "states", "atten_lim_db"};
constexpr std::array<const char*, 2> kOutputNames{"enhanced_audio_frame", "new_states"};
// Metadata key (written by make_denoiser_model.py): "many" when a run may carry many hops.
constexpr const char* kHopsPerRunKey = "harkwell.hops_per_run";

// The elements of a float output tensor, in order.
std::span<const float> float_values(const Ort::Value& value, const char* name) {
  if (!value.IsTensor()) throw DspError(fmt::format("Output {} is not a tensor", name));
  auto info = value.GetTensorTypeAndShapeInfo();
  if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    throw DspError(fmt::format("Output {} is not a float tensor", name));
  return {value.GetTensorData<float>(), info.GetElementCount()};
}

// Hops per model run when the model takes many: bounds the run's working memory
// (about 20 kB per hop) while its fixed cost is spread thin.
constexpr std::size_t kMaxHopsPerRun = 100;

}  // namespace

struct StreamingDenoiser::Model {
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // The model's "input_frame" has an open length: one run may carry many whole hops.
  bool many_hops = false;
  // The outputs had the expected sizes so far, so runs write them straight into our
  // buffers; cleared (for good) the first time a run with bound outputs fails.
  bool bind_outputs = true;
  std::vector<float> next_state;
  // For runs with bound outputs: a size mismatch there is expected once for models whose
  // sizes change, not worth a log line.
  Ort::RunOptions quiet_run = [] {
    Ort::RunOptions options;
    options.SetRunLogSeverityLevel(ORT_LOGGING_LEVEL_FATAL);
    return options;
  }();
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
    ort::load_runtime();
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(1);
    auto model = std::make_unique<StreamingDenoiser::Model>();
    ort::check_model_file(model_path);
    model->session = Ort::Session(ort::env(), model_path.c_str(), options);
    // Many hops per run only for a model that says it takes them (ours does) and whose
    // "input_frame" has an open length; any other model runs hop by hop.
    bool says_many = false;
    {
      Ort::AllocatorWithDefaultOptions allocator;
      const auto value =
          model->session.GetModelMetadata().LookupCustomMetadataMapAllocated(kHopsPerRunKey, allocator);
      says_many = value && std::string_view(value.get()) == "many";
    }
    for (std::size_t i = 0; says_many && i < model->session.GetInputCount(); ++i) {
      if (model->session.GetInputNameAllocated(i, Ort::AllocatorWithDefaultOptions()).get() !=
          std::string_view(kInputNames[0]))
        continue;
      const auto info = model->session.GetInputTypeInfo(i);
      if (info.GetONNXType() == ONNX_TYPE_TENSOR) {
        const auto shape = info.GetTensorTypeAndShapeInfo().GetShape();
        model->many_hops = shape.size() == 1 && shape[0] < 0;
      }
    }
    return StreamingDenoiser(std::move(model));
  } catch (const Ort::Exception& e) {
    throw DspError(e.what());
  }
}

void StreamingDenoiser::run(std::span<const float> hops, float atten_lim_db, std::vector<float>& out) {
  // The tensors only borrow our buffers; the model never writes its inputs.
  const std::array<int64_t, 1> frame_shape{static_cast<int64_t>(hops.size())};
  const std::array<int64_t, 1> state_shape{static_cast<int64_t>(state_.size())};
  const std::array<int64_t, 1> limit_shape{1};
  const std::array<Ort::Value, 3> inputs{
      Ort::Value::CreateTensor<float>(model_->memory, const_cast<float*>(hops.data()), hops.size(),
                                      frame_shape.data(), frame_shape.size()),
      Ort::Value::CreateTensor<float>(model_->memory, state_.data(), state_.size(), state_shape.data(),
                                      state_shape.size()),
      Ort::Value::CreateTensor<float>(model_->memory, &atten_lim_db, 1, limit_shape.data(), limit_shape.size()),
  };
  const std::size_t at = out.size();
  try {
    if (model_->bind_outputs) {
      // Outputs of the sizes the model gave so far go straight into the output and the
      // next state; a model whose sizes differ fails here and is run the general way.
      out.resize(at + hops.size());
      model_->next_state.resize(state_.size());
      std::array<Ort::Value, 2> outputs{
          Ort::Value::CreateTensor<float>(model_->memory, out.data() + at, hops.size(), frame_shape.data(),
                                          frame_shape.size()),
          Ort::Value::CreateTensor<float>(model_->memory, model_->next_state.data(), state_.size(),
                                          state_shape.data(), state_shape.size()),
      };
      try {
        model_->session.Run(model_->quiet_run, kInputNames.data(), inputs.data(), inputs.size(), kOutputNames.data(),
                            outputs.data(), outputs.size());
        state_.swap(model_->next_state);
        return;
      } catch (const Ort::Exception&) {
        out.resize(at);
        model_->bind_outputs = false;
      }
    }
    auto outputs = model_->session.Run(Ort::RunOptions{nullptr}, kInputNames.data(), inputs.data(), inputs.size(),
                                       kOutputNames.data(), kOutputNames.size());
    const auto enhanced = float_values(outputs[0], kOutputNames[0]);
    const auto next_state = float_values(outputs[1], kOutputNames[1]);
    out.insert(out.end(), enhanced.begin(), enhanced.end());
    state_.assign(next_state.begin(), next_state.end());  // keeps its storage from hop to hop
  } catch (const Ort::Exception& e) {
    out.resize(at);
    throw DspError(e.what());
  } catch (...) {
    out.resize(at);
    throw;
  }
}

std::vector<float> StreamingDenoiser::denoise_frame(std::span<const float> frame, float atten_lim_db) {
  if (frame.size() != kDenoiserHopSize)
    throw DspError(fmt::format("Expected frame of size {}, got {}", kDenoiserHopSize, frame.size()));
  std::vector<float> result;
  run(frame, atten_lim_db, result);
  return result;
}

std::vector<float> StreamingDenoiser::denoise_samples(std::span<const float> samples, float atten_lim_db) {
  // Whole hops straight from the caller's samples when nothing waits in the buffer.
  std::span<const float> source = samples;
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    source = buffer_;
  }
  const std::size_t whole = source.size() / kDenoiserHopSize * kDenoiserHopSize;
  const std::size_t step = (model_->many_hops ? kMaxHopsPerRun : 1) * kDenoiserHopSize;
  std::vector<float> output;
  output.reserve(whole);
  std::size_t done = 0;
  try {
    while (done < whole) {
      const std::size_t n = std::min(step, whole - done);
      run(source.subspan(done, n), atten_lim_db, output);
      done += n;
    }
  } catch (...) {
    // The failing hops (and any after them) stay buffered; hops already run are consumed.
    if (buffer_.empty()) buffer_.assign(samples.begin() + static_cast<std::ptrdiff_t>(done), samples.end());
    else buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(done));
    throw;
  }
  if (buffer_.empty()) buffer_.assign(samples.begin() + static_cast<std::ptrdiff_t>(whole), samples.end());
  else buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(whole));
  return output;
}

}  // namespace harkwell::dsp

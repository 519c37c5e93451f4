#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "speech_dsp/error.h"

namespace harkwell::dsp {

inline constexpr std::size_t kDenoiserHopSize = 480;      // 10 ms at 48 kHz
inline constexpr std::size_t kDenoiserStateSize = 45304;  // zeros at creation

// Streaming noise suppression for 48 kHz mono audio: an ONNX model run on
// consecutive hops of 480 samples, its recurrent state carried from hop to hop. A
// model whose metadata sets "harkwell.hops_per_run" to "many" (and whose "input_frame"
// has an open length) takes many whole hops per run (the output is the same as hop
// by hop); every other model runs once per hop.
// Samples short of a whole hop wait for the next call; there is no flush, so up
// to 479 samples are lost when the denoiser is dropped. The application's model
// (assets/deepfilternet.onnx, made by make_denoiser_model.py) returns every hop
// exactly one hop (10 ms) late, starting with one hop of silence.
//
// One owner, one thread at a time. Move-only.
class StreamingDenoiser {
 public:
  StreamingDenoiser(StreamingDenoiser&&) noexcept;
  StreamingDenoiser& operator=(StreamingDenoiser&&) noexcept;
  ~StreamingDenoiser();

  // Runs the model on exactly one hop and advances the state. Throws DspError:
  // "Expected frame of size 480, got N" for another length, or ONNX Runtime's
  // text when the run fails or an output is missing or not float; the state is
  // unchanged on every failure.
  std::vector<float> denoise_frame(std::span<const float> frame, float atten_lim_db);

  // Buffers the samples and returns the output of every hop this call completes
  // (possibly none). On a failing hop the error is thrown at once, that hop stays
  // buffered and the output gathered so far in this call is dropped.
  std::vector<float> denoise_samples(std::span<const float> samples, float atten_lim_db);

  std::size_t hop_size() const { return kDenoiserHopSize; }
  std::size_t buffered() const { return buffer_.size(); }
  const std::vector<float>& state() const { return state_; }

 private:
  struct Model;
  explicit StreamingDenoiser(std::unique_ptr<Model> model);
  // One model run over whole hops; appends their output. On failure the output and
  // the state are as they were.
  void run(std::span<const float> hops, float atten_lim_db, std::vector<float>& out);
  friend StreamingDenoiser load_denoiser(const std::string& model_path);

  std::unique_ptr<Model> model_;
  std::vector<float> state_;
  std::vector<float> buffer_;
};

// Loads the model (all graph optimisations, one intra-op thread, CPU provider).
// Throws DspError with ONNX Runtime's text when the file cannot be read or loaded.
StreamingDenoiser load_denoiser(const std::string& model_path);

}  // namespace harkwell::dsp

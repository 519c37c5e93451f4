/*
 * Turns audio samples into timed text: features go through the encoder once, then a greedy loop
 * asks the joint network for one token or blank at a time. The loop owns the two recurrent states
 * and its position in the encoder output, and it reaches the network through an interface. Ids,
 * frames and durations come out as parallel lists, which are then assembled into timed entries.
 * The input tensors borrow their buffers, so those must outlive the session runs.
 */
#include "speech_model/tdt.h"

#include <array>

#include <fmt/format.h>

#include "speech_model/argmax.h"
#include "speech_model/ort_util.h"

namespace harkwell::speech {
namespace {

constexpr std::array<int64_t, 3> kInitialStateShape{2, 1, 640};

// The 1280 values (2 x 1 x 640) must match kInitialStateShape, so change both together.
StateTensor zero_state() {
  StateTensor s;
  s.shape.assign(kInitialStateShape.begin(), kInitialStateShape.end());
  s.values.assign(2 * 1 * 640, 0.0f);
  return s;
}

void replace_state(StateTensor& state, const StateOutput& out, const char* name) {
  if (!out.is_float) return;  // an output of another type leaves the state as it was
  if (out.shape.size() != 3) {
    throw SpeechModelError::model(fmt::format("Failed to update {}: expected a 3-dimensional state, got shape {}",
                                              name, shape_to_string(out.shape)));
  }
  // A [2, 1, 640] state must bring exactly 1280 values. The checks come before the assigns, so a
  // rejected output leaves the old state whole.
  int64_t count = 1;
  for (int64_t d : out.shape) count *= d;
  if (count < 0 || static_cast<std::size_t>(count) != out.values.size()) {
    throw SpeechModelError::model(fmt::format("Failed to update {}: {} values do not fit the shape {}", name,
                                              out.values.size(), shape_to_string(out.shape)));
  }
  state.shape.assign(out.shape.begin(), out.shape.end());
  state.values.assign(out.values.begin(), out.values.end());
}

// The decoder_joint session, with its fixed-shape inputs made once over buffers it owns.
class OrtJointNetwork final : public JointNetwork {
 public:
  // The three tensors made here point straight at frame_, target_ and target_length_, so run()
  // only writes new values into those members. For the same reason frame_ must not be resized and
  // the object must not be moved after construction. The session is held by reference and must
  // outlive it.
  OrtJointNetwork(Ort::Session& session, std::size_t dims) : session_(session), frame_(dims) {
    try {
      frame_shape_ = {1, static_cast<int64_t>(dims), 1};
      inputs_[0] = Ort::Value::CreateTensor<float>(cpu_memory(), frame_.data(), frame_.size(),
                                                   frame_shape_.data(), frame_shape_.size());
      inputs_[1] = Ort::Value::CreateTensor<int32_t>(cpu_memory(), &target_, 1, target_shape_.data(),
                                                     target_shape_.size());
      inputs_[2] = Ort::Value::CreateTensor<int32_t>(cpu_memory(), &target_length_, 1,
                                                     target_length_shape_.data(), target_length_shape_.size());
    } catch (const Ort::Exception& e) {
      throw SpeechModelError::ort(e.what());
    }
  }

  JointOutput run(std::span<const float> frame, int32_t target, const StateTensor& state_1,
                  const StateTensor& state_2) override {
    // frame must hold dims values: a longer one would write past frame_, and a shorter one would
    // leave old values at its end.
    std::copy(frame.begin(), frame.end(), frame_.begin());
    target_ = target;
    target_length_ = 1;
    try {
      // The runtime only reads its inputs, so the states are passed without copying them.
      inputs_[3] = state_tensor(state_1);
      inputs_[4] = state_tensor(state_2);
    } catch (const Ort::Exception& e) {
      throw SpeechModelError::ort(e.what());
    }
    // Kept in a member because the returned spans point into these tensors; the next result
    // replaces them.
    outputs_ = run_session(session_, kInputNames, inputs_, kOutputNames);

    JointOutput out;
    try {
      out.outputs = float_tensor(outputs_[0]).values;
    } catch (const std::exception& e) {
      throw SpeechModelError::model(fmt::format("Failed to extract logits: {}", e.what()));
    }
    out.state_1 = state_output(outputs_[1], shape_1_);
    out.state_2 = state_output(outputs_[2], shape_2_);
    return out;
  }

 private:
  static constexpr std::array<const char*, 5> kInputNames{"encoder_outputs", "targets", "target_length",
                                                          "input_states_1", "input_states_2"};
  static constexpr std::array<const char*, 3> kOutputNames{"outputs", "output_states_1", "output_states_2"};

  // CreateTensor wraps the existing buffer and wants a non-const pointer, hence the cast. The
  // wrapper is made anew for every step because replace_state may move the buffer or change its
  // shape.
  static Ort::Value state_tensor(const StateTensor& s) {
    return Ort::Value::CreateTensor<float>(cpu_memory(), const_cast<float*>(s.values.data()), s.values.size(),
                                           s.shape.data(), s.shape.size());
  }

  // The shape goes into a member because the view that owns it dies on return, while StateOutput
  // only holds a span. A failed read gives is_float false, which replace_state ignores.
  static StateOutput state_output(const Ort::Value& value, std::vector<int64_t>& shape_store) {
    try {
      TensorView<float> view = float_tensor(value);
      shape_store = std::move(view.shape);
      return {true, shape_store, view.values};
    } catch (const std::exception&) {
      return {};
    }
  }

  Ort::Session& session_;
  std::vector<float> frame_;
  std::array<int64_t, 3> frame_shape_{};
  int32_t target_ = 0;
  int32_t target_length_ = 1;
  std::array<int64_t, 2> target_shape_{1, 1};
  std::array<int64_t, 1> target_length_shape_{1};
  std::array<Ort::Value, 5> inputs_{Ort::Value{nullptr}, Ort::Value{nullptr}, Ort::Value{nullptr},
                                    Ort::Value{nullptr}, Ort::Value{nullptr}};
  std::vector<Ort::Value> outputs_;
  std::vector<int64_t> shape_1_, shape_2_;
};

}  // namespace

// Each pass either emits a token and stays on its frame or moves forward, and the symbol limit
// forces a move after ten tokens, so there are at most 10 x frames network runs. encoder needs
// dims * frames values, and vocab_size must be at least 1 because the blank is its last id.
TdtDecoding decode_tdt_greedy(std::span<const float> encoder, std::size_t dims, std::size_t frames,
                              uint32_t vocab_size, JointNetwork& joint) {
  TdtDecoding result;
  const uint32_t blank = vocab_size - 1;
  StateTensor state_1 = zero_state();
  StateTensor state_2 = zero_state();
  uint32_t last_token = blank;
  std::size_t t = 0;
  uint32_t symbols = 0;
  std::vector<float> frame(dims);

  while (t < frames) {
    // Value d of frame t sits at d * frames + t: with 50 frames, value 2 of frame 3 is at index
    // 103.
    for (std::size_t d = 0; d < dims; ++d) frame[d] = encoder[d * frames + t];
    const JointOutput out = joint.run(frame, static_cast<int32_t>(last_token), state_1, state_2);
    ++result.steps;

    // With a vocab_size of 1025 and 1030 outputs, the first 1025 are token logits and the last 5
    // score durations 0 to 4.
    const std::size_t token_count = std::min<std::size_t>(vocab_size, out.outputs.size());
    const std::span<const float> token_logits = out.outputs.first(token_count);
    const std::span<const float> duration_logits = out.outputs.subspan(token_count);
    const uint32_t token = static_cast<uint32_t>(argmax_later(token_logits).value_or(blank));
    const uint32_t duration =
        duration_logits.size() < 2 ? 0 : static_cast<uint32_t>(*argmax_later(duration_logits));

    if (token == blank) {
      // A blank right after a token jumps by the predicted duration; otherwise it moves one frame.
      // At t = 4 with duration 3 that gives 7 after a token and 5 without one. A duration of 0
      // still moves one frame, which keeps the loop going.
      t += (duration == 0 || symbols == 0) ? 1 : duration;
      symbols = 0;
    } else {
      // Only a token advances the states. After a blank, the next frame is scored with the same
      // states and last token.
      replace_state(state_1, out.state_1, "state_h");
      replace_state(state_2, out.state_2, "state_c");
      result.ids.push_back(token);
      result.frames.push_back(static_cast<uint32_t>(t));
      result.durations.push_back(duration);
      last_token = token;
      ++symbols;
    }
    if (symbols >= kMaxSymbolsPerFrame) {
      symbols = 0;
      t += 1;
    }
  }
  return result;
}

TdtDecoding run_tdt_model(TdtModel& model, const Matrix& features) {
  const std::array<int64_t, 3> signal_shape{1, static_cast<int64_t>(features.rows),
                                            static_cast<int64_t>(features.cols)};
  // The length tensor points at this local, so it must live until run_session returns.
  int64_t length = static_cast<int64_t>(features.cols);
  const std::array<int64_t, 1> length_shape{1};
  std::array<Ort::Value, 2> inputs{Ort::Value{nullptr}, Ort::Value{nullptr}};
  try {
    inputs[0] = Ort::Value::CreateTensor<float>(cpu_memory(), const_cast<float*>(features.data.data()),
                                                features.data.size(), signal_shape.data(), signal_shape.size());
    inputs[1] = Ort::Value::CreateTensor<int64_t>(cpu_memory(), &length, 1, length_shape.data(), 1);
  } catch (const Ort::Exception& e) {
    throw SpeechModelError::ort(e.what());
  }
  static constexpr std::array<const char*, 2> kInputNames{"audio_signal", "length"};
  static constexpr std::array<const char*, 2> kOutputNames{"outputs", "encoded_lengths"};
  std::vector<Ort::Value> outputs = run_session(model.encoder, kInputNames, inputs, kOutputNames);

  TensorView<float> encoded;
  try {
    encoded = float_tensor(outputs[0]);
  } catch (const std::exception& e) {
    throw SpeechModelError::model(fmt::format("Failed to extract encoder output: {}", e.what()));
  }
  try {
    if (int64_tensor(outputs[1]).values.empty()) throw std::runtime_error("the tensor is empty");
  } catch (const std::exception& e) {
    throw SpeechModelError::model(fmt::format("Failed to extract encoder lengths: {}", e.what()));
  }
  if (encoded.shape.size() != 3) {
    throw SpeechModelError::model(
        fmt::format("Expected 3D encoder output, got shape: {}", shape_to_string(encoded.shape)));
  }
  const auto dims = static_cast<std::size_t>(encoded.shape[1]);
  const auto frames = static_cast<std::size_t>(encoded.shape[2]);
  // A [1, 1024, 50] output needs 51200 values. Larger batches pass, since only the first block is
  // decoded.
  if (frames > 0 && encoded.values.size() < dims * frames) {
    throw SpeechModelError::model(fmt::format("Failed to create encoder array: {} values for the shape {}",
                                              encoded.values.size(), shape_to_string(encoded.shape)));
  }
  // Batch 0 is the first D x T' block.
  OrtJointNetwork joint(model.decoder_joint, dims);
  // outputs must stay alive through this call, because the encoder span points into its first
  // tensor.
  return decode_tdt_greedy(encoded.values.first(dims * frames), dims, frames, model.vocab_size, joint);
}

std::pair<std::string, std::vector<TimedToken>> transcribe_tdt(TdtModel& model, std::vector<float> samples,
                                                               uint32_t sample_rate, uint16_t channels,
                                                               TimestampMode mode) {
  const Matrix features = compute_mel_features_band_major(std::move(samples), sample_rate, channels,
                                                          model.preprocessor);
  const TdtDecoding decoded = run_tdt_model(model, features);
  auto [running_text, tokens] = assemble_tdt_tokens(model.vocabulary, decoded.ids, decoded.frames, decoded.durations,
                                                    model.preprocessor.hop_length, model.preprocessor.sampling_rate);
  std::vector<TimedToken> entries = tokens_to_text(tokens, mode);
  // The text is joined from the grouped entries, not taken from running_text, so it matches the
  // timed pieces. Braces evaluate left to right, so the join comes before the move.
  return {join_entries(entries), std::move(entries)};
}

}  // namespace harkwell::speech

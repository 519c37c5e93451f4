// TDT transcription: encoder once, then greedy token-and-duration decoding frame by frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech_model/features.h"
#include "speech_model/model.h"
#include "speech_model/tokens.h"

namespace harkwell::speech {

// A recurrent state of the prediction network.
struct StateTensor {
  std::vector<int64_t> shape;
  std::vector<float> values;
};

// A state output of one joint step as the network produced it.
struct StateOutput {
  bool is_float = false;  // a tensor of another element type is ignored by the decoder
  std::span<const int64_t> shape;
  std::span<const float> values;
};

struct JointOutput {
  std::span<const float> outputs;  // token logits, then duration logits
  StateOutput state_1;
  StateOutput state_2;
};

// One step of the prediction-and-joint network. The returned views stay valid until the next
// call.
class JointNetwork {
 public:
  virtual ~JointNetwork() = default;
  virtual JointOutput run(std::span<const float> frame, int32_t target, const StateTensor& state_1,
                          const StateTensor& state_2) = 0;
};

struct TdtDecoding {
  std::vector<uint32_t> ids;
  std::vector<uint32_t> frames;
  std::vector<uint32_t> durations;
  std::size_t steps = 0;  // joint network runs
};

inline constexpr uint32_t kMaxSymbolsPerFrame = 10;

// Greedy decoding over encoder frames laid out [D, T'] (frame t is column t).
TdtDecoding decode_tdt_greedy(std::span<const float> encoder, std::size_t dims, std::size_t frames,
                              uint32_t vocab_size, JointNetwork& joint);

// Runs the encoder on band-major features (M x T) and decodes.
TdtDecoding run_tdt_model(TdtModel& model, const Matrix& band_major_features);

std::pair<std::string, std::vector<TimedToken>> transcribe_tdt(TdtModel& model, std::vector<float> samples,
                                                               uint32_t sample_rate, uint16_t channels,
                                                               TimestampMode mode);

}  // namespace harkwell::speech

// CTC transcription: one network run, best class per frame, repeats merged, blanks dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech_model/features.h"
#include "speech_model/model.h"
#include "speech_model/tokens.h"

namespace harkwell::speech {

// One emitted token: output frames [start, end] and its class.
struct CtcSpan {
  uint32_t start = 0;
  uint32_t id = 0;
  uint32_t end = 0;
  bool operator==(const CtcSpan&) const = default;
};

// Turns ids into text with special tokens skipped; throws std::exception on failure.
using IdDecoder = std::function<std::string(std::span<const uint32_t>)>;

// (index, value) of the largest score, the later index winning ties; nothing for an empty row.
std::optional<std::pair<std::size_t, float>> argmax_logits_row(std::span<const float> row);

std::vector<CtcSpan> ctc_spans(const Matrix& logits, uint32_t blank_id);

// (text, timed tokens). The tokens' texts come from decoding growing prefixes of the ids.
std::pair<std::string, std::vector<TimedToken>> decode_ctc_greedy(const Matrix& logits, uint32_t blank_id,
                                                                  const IdDecoder& decode, uint32_t hop_length,
                                                                  uint32_t sampling_rate);
std::pair<std::string, std::vector<TimedToken>> decode_ctc_greedy(const CtcModel& model, const Matrix& logits,
                                                                  uint32_t hop_length, uint32_t sampling_rate);

// T' x V logits for T x M features.
Matrix run_ctc_model(Ort::Session& session, const Matrix& features);

std::pair<std::string, std::vector<TimedToken>> transcribe_ctc(CtcModel& model, std::vector<float> samples,
                                                               uint32_t sample_rate, uint16_t channels,
                                                               TimestampMode mode);

}  // namespace harkwell::speech

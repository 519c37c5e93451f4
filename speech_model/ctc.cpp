/*
 * Turns audio samples into text and timed tokens with a CTC network. The samples become mel
 * features, one session run turns these into a matrix of scores by frame and class, the best class
 * of each frame is collapsed into spans, and decoding growing runs of span ids gives the token
 * texts, with times taken from the span frames. Each step works on the result of the one before.
 */
#include "speech_model/ctc.h"

#include <array>

#include <fmt/format.h>

#include "speech_model/argmax.h"
#include "speech_model/ort_util.h"
#include "speech_model/text_util.h"

namespace harkwell::speech {

// An empty row has no index, so that case must return before row is read.
std::optional<std::pair<std::size_t, float>> argmax_logits_row(std::span<const float> row) {
  const auto index = argmax_later(row);
  if (!index) return std::nullopt;
  return std::pair{*index, row[*index]};
}

// With blank 0, the frame classes 5 5 7 0 7 give {0,5,2}, {2,7,2} and {4,7,5}: the repeated 5 adds
// nothing, and the blank between the two 7s keeps them apart. A blank itself leaves the end of the
// span before it unchanged.
std::vector<CtcSpan> ctc_spans(const Matrix& logits, uint32_t blank_id) {
  std::vector<CtcSpan> spans;
  uint32_t previous = 0;
  for (std::size_t k = 0; k < logits.rows; ++k) {
    const std::span<const float> row(logits.data.data() + k * logits.cols, logits.cols);
    const auto best = argmax_logits_row(row);
    const auto id = static_cast<uint32_t>(best ? best->first : 0);
    const auto frame = static_cast<uint32_t>(k);
    // The first frame has no predecessor, so it is not compared with the initial 0 in previous;
    // class 0 would otherwise pass for a repeat when the blank is another id.
    if (k == 0) {
      if (id != blank_id) spans.push_back({0, id, 0});
    } else if (id != blank_id && id != previous) {
      // A token right after another token ends that token's span where it begins.
      if (previous != blank_id && !spans.empty()) spans.back().end = frame;
      spans.push_back({frame, id, frame});
    }
    previous = id;
  }
  // The last span runs to the frame count, trailing blanks included.
  if (!spans.empty()) spans.back().end = static_cast<uint32_t>(logits.rows);
  return spans;
}

std::pair<std::string, std::vector<TimedToken>> decode_ctc_greedy(const Matrix& logits, uint32_t blank_id,
                                                                  const IdDecoder& decode, uint32_t hop_length,
                                                                  uint32_t sampling_rate) {
  const std::vector<CtcSpan> spans = ctc_spans(logits, blank_id);
  std::vector<uint32_t> ids;
  ids.reserve(spans.size());
  for (const CtcSpan& s : spans) ids.push_back(s.id);

  // The full sequence must decode or the call fails, whereas a failing prefix below is tolerated.
  std::string text;
  try {
    text = decode(ids);
  } catch (const std::exception& e) {
    throw SpeechModelError::tokenizer(fmt::format("Failed to decode: {}", e.what()));
  }

  // The product is taken in 64 bits so a large frame number cannot wrap. Frame 100 with a hop of
  // 160 at 16000 Hz gives 16000 / 16000 = 1 s.
  auto seconds = [&](uint32_t frame) {
    return static_cast<float>(static_cast<uint64_t>(frame) * hop_length) / static_cast<float>(sampling_rate);
  };
  std::vector<TimedToken> tokens;
  std::size_t previous_length = 0;
  // A token's text is what its id adds to the decoded prefix: prefixes "he" and "hello" give "he"
  // and "llo". Every step decodes all ids so far, so the work grows with the square of the span
  // count.
  for (std::size_t l = 0; l < spans.size(); ++l) {
    std::string prefix;
    try {
      prefix = decode(std::span<const uint32_t>(ids.data(), l + 1));
    } catch (const std::exception&) {
      // previous_length keeps its value, so the next prefix that grows also carries this span's
      // text, under its own times.
      continue;  // this span only loses its token
    }
    // An id that adds no bytes, such as a skipped special token, yields no token, so there may be
    // fewer tokens than spans.
    if (prefix.size() > previous_length) {
      // A cut inside a character (when the prefix's text changed before it) moves to the next
      // character so the token text stays valid UTF-8.
      const std::size_t cut = next_char_boundary(prefix, previous_length);
      if (cut < prefix.size()) {
        tokens.push_back({prefix.substr(cut), seconds(spans[l].start), seconds(spans[l].end)});
      }
    }
    previous_length = prefix.size();
  }
  return {std::move(text), std::move(tokens)};
}

std::pair<std::string, std::vector<TimedToken>> decode_ctc_greedy(const CtcModel& model, const Matrix& logits,
                                                                  uint32_t hop_length, uint32_t sampling_rate) {
  // The reader hands back raw bytes; a piece may end inside a character, which reads as U+FFFD.
  const IdDecoder decode = [&](std::span<const uint32_t> ids) { return utf8_lossy(model.tokenizer.decode(ids, true)); };
  return decode_ctc_greedy(logits, model.blank_id, decode, hop_length, sampling_rate);
}

Matrix run_ctc_model(Ort::Session& session, const Matrix& features) {
  const std::array<int64_t, 3> feature_shape{1, static_cast<int64_t>(features.rows),
                                             static_cast<int64_t>(features.cols)};
  const std::array<int64_t, 2> mask_shape{1, static_cast<int64_t>(features.rows)};
  std::vector<int64_t> mask(features.rows, 1);
  std::array<Ort::Value, 2> inputs{Ort::Value{nullptr}, Ort::Value{nullptr}};
  try {
    // The tensors use the caller's buffers without copying, so features and mask must stay alive
    // and unchanged until the run ends. The cast is there because CreateTensor takes a non-const
    // pointer.
    inputs[0] = Ort::Value::CreateTensor<float>(cpu_memory(), const_cast<float*>(features.data.data()),
                                                features.data.size(), feature_shape.data(), feature_shape.size());
    inputs[1] = Ort::Value::CreateTensor<int64_t>(cpu_memory(), mask.data(), mask.size(), mask_shape.data(),
                                                  mask_shape.size());
  } catch (const Ort::Exception& e) {
    throw SpeechModelError::ort(e.what());
  }
  // Names pair with inputs by position: features first, then mask.
  static constexpr std::array<const char*, 2> kInputNames{"input_features", "attention_mask"};
  static constexpr std::array<const char*, 1> kOutputNames{"logits"};
  std::vector<Ort::Value> outputs = run_session(session, kInputNames, inputs, kOutputNames);

  TensorView<float> logits;
  try {
    logits = float_tensor(outputs[0]);
  } catch (const std::exception& e) {
    throw SpeechModelError::model(fmt::format("Failed to extract logits: {}", e.what()));
  }
  if (logits.shape.size() != 3) {
    throw SpeechModelError::model(fmt::format("Expected 3D logits, got shape: {}", shape_to_string(logits.shape)));
  }
  if (logits.shape[0] != 1) throw SpeechModelError::model(fmt::format("Expected batch size 1, got {}", logits.shape[0]));
  Matrix out{static_cast<std::size_t>(logits.shape[1]), static_cast<std::size_t>(logits.shape[2]), {}};
  // ctc_spans reads row k at k * cols without a bounds check, so the flat count must match; shape
  // 1 x 50 x 32 needs 1600 values.
  if (logits.values.size() != out.rows * out.cols) {
    throw SpeechModelError::model(fmt::format("Failed to create array: {} values for the shape {}",
                                              logits.values.size(), shape_to_string(logits.shape)));
  }
  out.data.assign(logits.values.begin(), logits.values.end());
  return out;
}

std::pair<std::string, std::vector<TimedToken>> transcribe_ctc(CtcModel& model, std::vector<float> samples,
                                                               uint32_t sample_rate, uint16_t channels,
                                                               TimestampMode mode) {
  const Matrix features = compute_mel_features(std::move(samples), sample_rate, channels, model.preprocessor);
  const Matrix logits = run_ctc_model(model.session, features);
  auto decoded = decode_ctc_greedy(model, logits, model.preprocessor.hop_length, model.preprocessor.sampling_rate);
  std::vector<TimedToken> entries = tokens_to_text(decoded.second, mode);
  // A braced list is evaluated left to right, so the text is joined before entries is moved from.
  return {join_entries(entries), std::move(entries)};
}

}  // namespace harkwell::speech

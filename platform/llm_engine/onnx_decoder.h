#pragma once
// One decoder-only transformer exported to ONNX, stepped with its key-value cache.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <onnxruntime_cxx_api.h>

namespace harkwell::engine {

// The model must take `input_ids` [batch, seq] and `past_key_values.N.key/value`
// [batch, heads, past, head_dim] and give `logits` [batch, seq, vocab] and `present.N.key/value`;
// `attention_mask` [batch, past + seq] and `position_ids` [batch, seq] are fed when it has them.
// Each forward() runs the new tokens after everything already cached, and the model's present
// tensors become the next step's past without being copied.
class OnnxDecoder {
public:
    // intra_op_threads 0 leaves ONNX Runtime's default.
    OnnxDecoder(const std::filesystem::path& model, int intra_op_threads);

    // Runs `ids` at positions cached_len()..; returns the logits of the last of them (valid
    // until the next call).
    std::span<const float> forward(std::span<const int64_t> ids);

    // Forgets the cache; the next forward() starts at position 0.
    void clear() noexcept;

    int64_t cached_len() const noexcept { return cached_; }
    int intra_op_threads() const noexcept { return threads_; }
    std::size_t layers() const noexcept { return past_names_.size() / 2; }

private:
    Ort::Value empty_past(std::size_t index);

    int threads_;
    Ort::Session session_{nullptr};
    Ort::MemoryInfo cpu_{nullptr};
    bool has_mask_ = false;
    bool has_positions_ = false;

    // Input and output names in the order the arrays below use them.
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
    std::vector<const char*> input_ptrs_;
    std::vector<const char*> output_ptrs_;
    std::vector<std::string> past_names_;       // past_key_values.N.key, .value, ...
    std::vector<std::vector<int64_t>> past_dims_;  // per past input: [1, heads, 0, head_dim]
    std::vector<ONNXTensorElementDataType> past_types_;
    std::size_t first_past_input_ = 0;          // index of the first past value in inputs_

    std::vector<Ort::Value> inputs_;
    std::vector<int64_t> ids_;
    std::vector<int64_t> mask_;
    std::vector<int64_t> positions_;
    Ort::Value last_logits_{nullptr};  // keeps the span forward() returned alive
    std::vector<float> logits_;         // float16 logits, widened
    int64_t cached_ = 0;
};

// The process-wide ONNX Runtime environment (platform/ort, shared with the speech model).
Ort::Env& ort_env();

}  // namespace harkwell::engine

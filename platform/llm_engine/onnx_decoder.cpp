/*
 * Runs a decoder model through ONNX Runtime one batch of tokens at a time, carrying the key-value
 * cache from step to step. The constructor checks the model's inputs and outputs and fixes their
 * order once, so each later step only swaps tensors in a ready-made input list. A step feeds the
 * new tokens with the cache so far, moves the returned cache tensors back into the input slots and
 * returns the logits of the last token. Clearing puts zero-length tensors in those slots and sets
 * the token count to 0, which starts a new sequence.
 */
#include "platform/llm_engine/onnx_decoder.h"

#include <algorithm>
#include <stdexcept>

#include "platform/ort/env.h"

namespace harkwell::engine {

Ort::Env& ort_env() { return ort::env(); }

namespace {

// The name must already be known to start with the prefix, as only its length is used to cut it
// off.
std::string past_to_present(const std::string& past) {
    // past_key_values.3.key -> present.3.key
    static const std::string prefix = "past_key_values.";
    return "present." + past.substr(prefix.size());
}

}  // namespace

// The comma expression loads the runtime before the first ONNX Runtime call, which is the one
// creating the memory info. Negative thread counts are treated as 0.
OnnxDecoder::OnnxDecoder(const std::filesystem::path& model, int intra_op_threads)
    : threads_(std::max(0, intra_op_threads)),
      cpu_((ort::load_runtime(), Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault))) {
    if (!std::filesystem::is_regular_file(model))
        throw std::runtime_error("model file not found: " + model.string());
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    // With 0, ONNX Runtime chooses the number of threads itself.
    options.SetIntraOpNumThreads(threads_);
    options.SetInterOpNumThreads(1);
    options.SetExecutionMode(ExecutionMode::ORT_SEQUENTIAL);
    session_ = Ort::Session(ort_env(), model.c_str(), options);

    Ort::AllocatorWithDefaultOptions allocator;
    bool has_ids = false;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < session_.GetInputCount(); ++i)
        names.push_back(session_.GetInputNameAllocated(i, allocator).get());
    std::vector<std::string> outputs;
    for (std::size_t i = 0; i < session_.GetOutputCount(); ++i)
        outputs.push_back(session_.GetOutputNameAllocated(i, allocator).get());

    // The index i is also the session's input index, because names was filled in that order; the
    // type lookup below relies on it.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name == "input_ids") {
            has_ids = true;
        } else if (name == "attention_mask") {
            has_mask_ = true;
        } else if (name == "position_ids") {
            has_positions_ = true;
        } else if (name.rfind("past_key_values.", 0) == 0) {
            auto type_info = session_.GetInputTypeInfo(i);  // owns what `info` views
            auto info = type_info.GetTensorTypeAndShapeInfo();
            auto dims = info.GetShape();
            // ONNX Runtime reports a dynamic dimension as -1. Heads and head_dim must be concrete
            // because the empty cache tensor is built from them before any step has run.
            if (dims.size() != 4 || dims[1] <= 0 || dims[3] <= 0)
                throw std::runtime_error("model input " + name +
                                         " must have the shape [batch, heads, past, head_dim] with fixed heads and head_dim");
            // Each cache input needs a matching output, or the step's result could not be fed into
            // the next one.
            if (std::find(outputs.begin(), outputs.end(), past_to_present(name)) == outputs.end())
                throw std::runtime_error("model has input " + name + " but no output " + past_to_present(name));
            past_names_.push_back(name);
            // Batch is 1 and the past length 0, so 12 heads of size 64 give {1, 12, 0, 64}, a
            // valid tensor with no elements.
            past_dims_.push_back({1, dims[1], 0, dims[3]});
            past_types_.push_back(info.GetElementType());
        } else {
            throw std::runtime_error("model has an input this engine cannot feed: " + name);
        }
    }
    if (!has_ids) throw std::runtime_error("model has no input_ids input");
    if (std::find(outputs.begin(), outputs.end(), "logits") == outputs.end())
        throw std::runtime_error("model has no logits output");

    // Fixed order: ids, mask, positions, then the cache; outputs: logits, then present.* in the
    // same order as the past inputs, so output 1 + i becomes input first_past_input_ + i.
    input_names_.push_back("input_ids");
    if (has_mask_) input_names_.push_back("attention_mask");
    if (has_positions_) input_names_.push_back("position_ids");
    first_past_input_ = input_names_.size();
    output_names_.push_back("logits");
    for (const auto& past : past_names_) {
        input_names_.push_back(past);
        output_names_.push_back(past_to_present(past));
    }
    // The pointers are taken only after both name lists are complete, since a growing vector moves
    // its strings and would leave them dangling.
    for (const auto& n : input_names_) input_ptrs_.push_back(n.c_str());
    for (const auto& n : output_names_) output_ptrs_.push_back(n.c_str());

    // Null placeholders for ids, mask and positions, which forward() replaces before each run.
    for (std::size_t i = 0; i < first_past_input_; ++i) inputs_.emplace_back(nullptr);
    for (std::size_t i = 0; i < past_names_.size(); ++i) inputs_.push_back(empty_past(i));
}

Ort::Value OnnxDecoder::empty_past(std::size_t index) {
    Ort::AllocatorWithDefaultOptions allocator;
    const auto& dims = past_dims_[index];
    return Ort::Value::CreateTensor(allocator, dims.data(), dims.size(), past_types_[index]);
}

// A failed allocation leaves a null slot instead of throwing, and forward() tries again to fill
// it.
void OnnxDecoder::clear() noexcept {
    for (std::size_t i = 0; i < past_names_.size(); ++i) {
        try {
            inputs_[first_past_input_ + i] = empty_past(i);
        } catch (...) {
            inputs_[first_past_input_ + i] = Ort::Value(nullptr);
        }
    }
    cached_ = 0;
}

// The returned row points into memory this object holds, so it is valid only until the next call.
// If the run or a check on the logits throws, the cache slots and cached_ still describe the
// previous step.
std::span<const float> OnnxDecoder::forward(std::span<const int64_t> ids) {
    if (ids.empty()) throw std::invalid_argument("forward needs at least one token");
    for (std::size_t i = 0; i < past_names_.size(); ++i)
        if (!inputs_[first_past_input_ + i]) inputs_[first_past_input_ + i] = empty_past(i);

    const auto n = static_cast<int64_t>(ids.size());
    const int64_t total = cached_ + n;
    ids_.assign(ids.begin(), ids.end());
    std::size_t slot = 0;
    const int64_t ids_shape[2] = {1, n};
    // The tensor refers to the memory of ids_ without copying it, so the buffer must stay
    // unchanged until Run returns. The same holds for mask_ and positions_.
    inputs_[slot++] = Ort::Value::CreateTensor<int64_t>(cpu_, ids_.data(), ids_.size(), ids_shape, 2);
    if (has_mask_) {
        // The mask covers cached and new tokens and is all ones, so a longer buffer can serve any
        // shorter total. Doubling keeps single-token steps from reallocating each time: a total of
        // 10 makes room for 20.
        if (static_cast<int64_t>(mask_.size()) < total) mask_.resize(static_cast<std::size_t>(total) * 2, 1);
        const int64_t shape[2] = {1, total};
        inputs_[slot++] = Ort::Value::CreateTensor<int64_t>(cpu_, mask_.data(), static_cast<std::size_t>(total), shape, 2);
    }
    if (has_positions_) {
        positions_.resize(ids.size());
        // Positions continue after the cache: with 5 tokens cached and 3 new ones they are 5, 6
        // and 7, and the mask length is 8.
        for (int64_t i = 0; i < n; ++i) positions_[static_cast<std::size_t>(i)] = cached_ + i;
        inputs_[slot++] = Ort::Value::CreateTensor<int64_t>(cpu_, positions_.data(), positions_.size(), ids_shape, 2);
    }

    auto outputs = session_.Run(Ort::RunOptions{nullptr}, input_ptrs_.data(), inputs_.data(), inputs_.size(),
                                output_ptrs_.data(), output_ptrs_.size());

    // The cache is only advanced once the whole step has succeeded.
    auto& logits = outputs[0];
    auto info = logits.GetTensorTypeAndShapeInfo();
    auto shape = info.GetShape();
    if (shape.size() != 3 || shape[1] != n || shape[2] <= 0)
        throw std::runtime_error("model logits have an unexpected shape");
    const auto vocab = static_cast<std::size_t>(shape[2]);
    // Only the last token's row predicts the next token. For 3 tokens and a vocabulary of 1000 it
    // starts at element 2000.
    const std::size_t offset = static_cast<std::size_t>(n - 1) * vocab;
    std::span<const float> row;
    switch (info.GetElementType()) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
        row = {logits.GetTensorData<float>() + offset, vocab};  // read in place: no copy per step
        break;
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: {
        const Ort::Float16_t* data = logits.GetTensorData<Ort::Float16_t>() + offset;
        logits_.resize(vocab);
        // Half floats are widened into logits_ so that callers get floats either way; only the
        // last row is converted.
        for (std::size_t i = 0; i < vocab; ++i) logits_[i] = data[i].ToFloat();
        row = logits_;
        break;
    }
    default:
        throw std::runtime_error("model logits must be float or float16");
    }
    // Output 0 is the logits, hence the 1 + i. Moving hands over the tensors without copying the
    // cache.
    for (std::size_t i = 0; i < past_names_.size(); ++i)
        inputs_[first_past_input_ + i] = std::move(outputs[1 + i]);
    // Keeps the tensor alive for the float case, where row points into it; the move transfers the
    // handle, not the data, so the pointer stays valid.
    last_logits_ = std::move(outputs[0]);
    cached_ = total;
    return row;
}

}  // namespace harkwell::engine

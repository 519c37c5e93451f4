#pragma once
// Settings of one language model: its folder's config.json merged with set_config texts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/llm_engine/sampler.h"

namespace harkwell::engine {

enum class ChatTemplate { ChatML, None };

struct LlmConfig {
    std::filesystem::path base_dir;        // folder the model files are named relative to
    std::string model = "model.onnx";
    std::string tokenizer = "tokenizer.json";
    ChatTemplate chat_template = ChatTemplate::ChatML;
    std::string system_prompt = "You are a helpful assistant.";
    std::vector<std::string> eos_tokens = {"<|im_end|>", "<|endoftext|>"};
    int max_new_tokens = 1024;
    int max_context = 4096;
    int prefill_chunk = 512;               // most prompt tokens run through the model at once
    int threads = 0;                       // intra-op threads; 0: picked by tuning (or the runtime default)
    SamplerSettings sampling;
    std::string tmp_path;                  // where tuning results are kept; empty: not kept
    bool reuse_kv = false;

    // Reads one JSON object of settings over these (unknown keys are ignored). Throws
    // std::invalid_argument naming the key whose value has the wrong type or range.
    void apply(const nlohmann::json& settings);

    // The model or tokenizer file: a relative path inside base_dir. Throws when the name is
    // absolute or leads out of the folder.
    std::filesystem::path resolve(const std::string& name) const;
};

// The context size when the settings name none ("max_context"): the model's own maximum,
// "max_position_embeddings" of a Hugging Face configuration, read from the settings
// themselves (the folder's config.json may be that file) or, when the settings file has
// another name, from "config.json" beside it. nullopt: the settings decide (or the default).
std::optional<int> model_context_limit(const nlohmann::json& settings, const std::filesystem::path& settings_file);

}  // namespace harkwell::engine

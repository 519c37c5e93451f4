/*
 * Turns JSON settings into the typed values the engine runs on. A settings object is applied key
 * by key through small checking helpers that throw an error naming the key, so a value is stored
 * only once its type and range have passed. The context limit can instead come from the model's
 * own configuration, and file names become paths under the model folder by text handling alone,
 * without touching the disk.
 */
#include "platform/llm_engine/llm_config.h"

#include "platform/io/fd.h"

#include <fstream>
#include <stdexcept>

namespace harkwell::engine {

namespace {

[[noreturn]] void bad(const std::string& key, const std::string& expected) {
    throw std::invalid_argument("config key '" + key + "' must be " + expected);
}

std::string text(const nlohmann::json& v, const std::string& key) {
    if (!v.is_string()) bad(key, "a string");
    return v.get<std::string>();
}

// Zero passes when min is 0, as for threads and top_k. An unsigned value beyond the int64_t range
// turns negative in the conversion and so fails the lower bound.
int positive_int(const nlohmann::json& v, const std::string& key, int min) {
    if (!v.is_number_integer() || v.get<int64_t>() < min || v.get<int64_t>() > INT32_MAX)
        bad(key, "an integer of at least " + std::to_string(min));
    return static_cast<int>(v.get<int64_t>());
}

float number(const nlohmann::json& v, const std::string& key, double lo, double hi) {
    if (!v.is_number() || v.get<double>() < lo || v.get<double>() > hi)
        bad(key, "a number from " + std::to_string(lo) + " to " + std::to_string(hi));
    return v.get<float>();
}

}  // namespace

// Keys absent from the object keep their present values, so several settings texts can be layered;
// a bad value in one key also discards the changes of the keys read before it.
void LlmConfig::apply(const nlohmann::json& s) {
    if (!s.is_object()) throw std::invalid_argument("configuration must be a JSON object");
    LlmConfig next = *this;  // all or nothing
    for (const auto& [key, v] : s.items()) {
        if (key == "model") next.model = text(v, key);
        else if (key == "tokenizer") next.tokenizer = text(v, key);
        else if (key == "chat_template") {
            auto t = text(v, key);
            if (t == "chatml") next.chat_template = ChatTemplate::ChatML;
            else if (t == "none") next.chat_template = ChatTemplate::None;
            else bad(key, "\"chatml\" or \"none\"");
        } else if (key == "system_prompt") next.system_prompt = text(v, key);
        else if (key == "eos_tokens") {
            if (!v.is_array() || v.empty()) bad(key, "a non-empty array of token texts");
            // The given list replaces the current one, defaults included, rather than extending
            // it.
            next.eos_tokens.clear();
            for (const auto& t : v) next.eos_tokens.push_back(text(t, key));
        } else if (key == "max_new_tokens") next.max_new_tokens = positive_int(v, key, 1);
        else if (key == "max_context") next.max_context = positive_int(v, key, 2);
        else if (key == "prefill_chunk") next.prefill_chunk = positive_int(v, key, 1);
        else if (key == "threads") next.threads = positive_int(v, key, 0);
        else if (key == "temperature") next.sampling.temperature = number(v, key, 0.0, 100.0);
        else if (key == "top_k") next.sampling.top_k = positive_int(v, key, 0);
        else if (key == "top_p") next.sampling.top_p = number(v, key, 0.0, 1.0);
        else if (key == "seed") {
            // The unsigned test comes first because a seed above INT64_MAX would turn negative in
            // the signed check. The signed form can occur in JSON values built in code.
            if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) bad(key, "a non-negative integer");
            next.sampling.seed = v.get<uint64_t>();
            // Lets an explicit seed of 0 be told apart from no seed.
            next.sampling.seeded = true;
        } else if (key == "tmp_path") next.tmp_path = text(v, key);
        else if (key == "reuse_kv") {
            if (!v.is_boolean()) bad(key, "true or false");
            next.reuse_kv = v.get<bool>();
        }
    }
    *this = std::move(next);
}

std::optional<int> model_context_limit(const nlohmann::json& settings, const std::filesystem::path& settings_file) {
    if (!settings.is_object() || settings.contains("max_context")) return std::nullopt;
    auto limit_in = [](const nlohmann::json& config) -> std::optional<int> {
        if (!config.is_object()) return std::nullopt;
        auto it = config.find("max_position_embeddings");
        if (it == config.end()) return std::nullopt;
        // A value below 2 or of the wrong type throws instead of counting as absent.
        return positive_int(*it, "max_position_embeddings", 2);
    };
    if (auto own = limit_in(settings)) return own;
    // Settings from a file of this name were searched just above, so reading it again would add
    // nothing.
    if (settings_file.empty() || settings_file.filename() == "config.json") return std::nullopt;
    const auto beside = settings_file.parent_path() / "config.json";
    std::string text;
    // An unreadable neighbour only means no limit is known, whereas one that reads but does not
    // parse throws below.
    if (io::read_regular_file(beside.c_str(), io::Links::Follow, text) != 0) return std::nullopt;
    const auto config = nlohmann::json::parse(text, nullptr, false);
    if (config.is_discarded()) throw std::invalid_argument("'" + beside.string() + "' is not valid JSON");
    return limit_in(config);
}

std::filesystem::path LlmConfig::resolve(const std::string& name) const {
    std::filesystem::path rel(name);
    if (name.empty() || rel.is_absolute() || rel.has_root_name())
        throw std::invalid_argument("model file name must be relative to the model folder: '" + name + "'");
    // Normalising leaves ".." only at the front of a relative path, so checking the first element
    // is enough: "sub/../model.onnx" becomes "model.onnx" and passes, "sub/../../x" becomes "../x"
    // and is refused.
    auto normal = rel.lexically_normal();
    if (!normal.empty() && *normal.begin() == "..")
        throw std::invalid_argument("model file name leads out of the model folder: '" + name + "'");
    return base_dir / normal;
}

}  // namespace harkwell::engine

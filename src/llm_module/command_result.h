#pragma once
// What a command answers: its JSON value, or the one-line message it failed with.
#include <string>

#include <nlohmann/json.hpp>

namespace harkwell::llm {

struct CommandResult {
    bool ok = false;
    std::string value;  // ok: compact JSON of the answer; otherwise the error text

    static CommandResult success(const nlohmann::ordered_json& answer) {
        return {true, answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
    }
    static CommandResult failure(std::string message) { return {false, std::move(message)}; }
};

}  // namespace harkwell::llm

#pragma once
// The answer of a recording command: its success value (a text, or JSON null) or the error
// text that the UI's call fails with.

#include <optional>
#include <string>
#include <utility>

namespace harkwell::recording {

struct CommandResult {
  bool ok = true;
  std::optional<std::string> value;  // ok: the text answer; nullopt answers JSON null
  std::string error;                 // !ok: the error text, passed to the UI unchanged

  static CommandResult text(std::string v) { return {true, std::move(v), {}}; }
  static CommandResult null() { return {true, std::nullopt, {}}; }
  static CommandResult fail(std::string e) { return {false, std::nullopt, std::move(e)}; }

  friend bool operator==(const CommandResult&, const CommandResult&) = default;
};

}  // namespace harkwell::recording

// Argument reading for the window-bound services (internal to platform/desktop).
#pragma once

#include "platform/desktop/ipc.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace harkwell::desktop::detail {

// A failed command; what() is the text the page's call rejects with.
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Never returns, which lets callers use the value right after their check. Key "rid" of command
// "close" gives "invalid args `rid` for command `close`: " and then the reason.
[[noreturn]] inline void invalid_arg(std::string_view command, std::string_view key, std::string_view why) {
  throw CommandError("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
                     std::string(why));
}

// A missing key, a null value and arguments that are no object all count as absent. The result
// points into args, so it must not outlive them.
inline const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

inline std::string string_arg(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = find_arg(args, key);
  if (!v) invalid_arg(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
  if (!v->is_string()) invalid_arg(command, key, "expected a string");
  return v->get<std::string>();
}

// Only absence gives nullopt: an empty string is returned as a value, and a wrong type throws
// instead of passing for absent.
inline std::optional<std::string> optional_string_arg(const Json& args, std::string_view command,
                                                      std::string_view key) {
  const Json* v = find_arg(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) invalid_arg(command, key, "expected a string");
  return v->get<std::string>();
}

// Nothing is converted: 1 or "true" is refused.
inline std::optional<bool> optional_bool_arg(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = find_arg(args, key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) invalid_arg(command, key, "expected a boolean");
  return v->get<bool>();
}

// A resource id: a positive integer that fits 32 bits.
inline std::uint32_t rid_value(const Json& v, std::string_view command, std::string_view key) {
  // Floating-point numbers are refused, even 1.0. An unsigned value of 2^63 or more turns negative
  // in the signed read and fails the n > 0 test; 4294967296 fails the upper bound.
  if (v.is_number_unsigned() || v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n > 0 && n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
  }
  invalid_arg(command, key, "expected a resource id");
}

// Absence is reported here, apart from the wrong type or range that rid_value reports.
inline std::uint32_t rid_arg(const Json& args, std::string_view command, std::string_view key) {
  const Json* v = find_arg(args, key);
  if (!v) invalid_arg(command, key, "command " + std::string(command) + " missing required key " + std::string(key));
  return rid_value(*v, command, key);
}

// Builds the text without throwing it. The kind brings its own article: 7 and "a menu" give
// "resource id 7 is not a menu".
inline std::string unknown_resource(std::uint32_t rid, std::string_view kind) {
  return "resource id " + std::to_string(rid) + " is not " + std::string(kind);
}

}  // namespace harkwell::desktop::detail

// Reading a command's arguments from the call's JSON object. The error texts are the ones
// pages already know from our command layer: "invalid args `key` for command `name`: "
// followed by the reason, and the reasons read like a typed JSON reader's messages
// ("invalid type: integer `5`, expected a string").
#pragma once

#include "platform/desktop/ipc.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::shell {

// A failed argument read; what() is the whole text the call fails with.
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "integer `5`", "floating point `1.5`", "string \"a\"", "boolean `true`", "null",
// "sequence", "map": how the reader names a JSON value it did not expect.
std::string describe_unexpected(const desktop::Json& value);

// Shortest round-trip text of a double, written the way the reader's messages write it
// ("1.0", "0.001", "1e20", "1.5e-7").
std::string format_double(double value);

// Why a path argument is refused before anything looks at it (a NUL character, more than
// services::kMaxPathComponents components, "." and ".." included), or nullopt. Only counts:
// it costs no more than reading the text.
std::optional<std::string> path_refusal(std::string_view path);

// Reads the arguments of one call of one command.
class ArgumentReader {
 public:
  explicit ArgumentReader(const desktop::Call& call) : call_(call) {}

  std::string text(std::string_view key) const;
  // A text naming a file or folder: one holding a NUL character is refused here, since the
  // system would read it only up to the NUL (another file than the one checked), and so is
  // one of more components than the file services take (see path_refusal).
  std::string path(std::string_view key) const;
  std::vector<std::uint8_t> bytes(std::string_view key) const;  // an array of integers 0 to 255
  std::vector<std::string> texts(std::string_view key) const;   // an array of strings
  const desktop::Call& call() const { return call_; }

 private:
  const desktop::Json& value(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, const std::string& reason) const;

  const desktop::Call& call_;
};

}  // namespace harkwell::shell

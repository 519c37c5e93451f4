#pragma once
// A fast reader for the argument object of append_audio_data, the one call the UI makes many
// times a second with a large payload ({"filepath": "...", "audioData": [8,192 byte values]}).
// A general JSON reader spends most of the call's time building a value per number; this
// reads the plain form directly. Anything else (escapes in the path, other keys, numbers
// outside 0-255, malformed text) gives nullopt, and the general argument reader handles the
// call, error texts included.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::recording {

struct AppendArguments {
  std::string filepath;
  std::vector<std::uint8_t> audio_data;
};

std::optional<AppendArguments> read_append_arguments_fast(std::string_view body);

}  // namespace harkwell::recording

#pragma once
// UTF-8 checks for text that comes out of the model byte by byte.
#include <cstddef>
#include <string>
#include <string_view>

namespace harkwell::llm {

bool is_valid_utf8(std::string_view bytes) noexcept;

// Valid UTF-8, with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view text) noexcept;

// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view text, std::size_t count) noexcept;

}  // namespace harkwell::llm

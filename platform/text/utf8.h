// UTF-8 helpers shared by everything that handles model text: the tokenizer, the speech
// decoders and the language model's replies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace harkwell::text {

// True when s is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s) noexcept;

// Decodes the well-formed character at s[i] and sets len to its byte length; nullopt (and
// len 1) when the bytes there are not well-formed UTF-8.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t i, std::size_t& len) noexcept;

void append_utf8(std::string& out, char32_t cp);

// Valid UTF-8, with each maximal ill-formed subsequence replaced by U+FFFD (the
// Unicode/WHATWG practice, so a cut-off character leaves a single mark).
std::string utf8_lossy(std::string_view s);

// Byte length of the character whose first byte is `lead` (1 for a stray byte).
std::size_t utf8_sequence_length(unsigned char lead) noexcept;

// Number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view s) noexcept;

// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string_view utf8_prefix(std::string_view s, std::size_t count) noexcept;

// The first index at or after pos that starts a character (pos itself when it already does).
std::size_t next_char_boundary(std::string_view s, std::size_t pos) noexcept;

}  // namespace harkwell::text

// Small UTF-8 helpers for token texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harkwell::speech {

// The word marker U+2581 that vocabularies put before a piece starting a new word.
inline constexpr std::string_view kWordMarker = "\xE2\x96\x81";

bool is_valid_utf8(std::string_view s);

// Whitespace as Unicode defines it (White_Space property).
bool is_unicode_whitespace(char32_t c);
bool is_whitespace_only(std::string_view s);  // true for the empty text too
std::string_view trim_unicode_whitespace(std::string_view s);

// Full lower-casing of every character (İ becomes i + combining dot, a final capital sigma ς).
// Bytes that are not valid UTF-8 are kept as they are.
std::string to_lower_unicode(std::string_view s);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

// The first index at or after pos that starts a character (pos itself when it already does).
std::size_t next_char_boundary(std::string_view s, std::size_t pos);

}  // namespace harkwell::speech

// Small UTF-8 helpers for token texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/utf8.h"

namespace harkwell::speech {

using harkwell::text::is_valid_utf8;
using harkwell::text::next_char_boundary;
using harkwell::text::utf8_lossy;

// The word marker U+2581 that vocabularies put before a piece starting a new word.
inline constexpr std::string_view kWordMarker = "\xE2\x96\x81";

// Whitespace as Unicode defines it (White_Space property).
bool is_unicode_whitespace(char32_t c);
bool is_whitespace_only(std::string_view s);  // true for the empty text too
std::string_view trim_unicode_whitespace(std::string_view s);

// Full lower-casing of every character (İ becomes i + combining dot, a final capital sigma ς).
// Bytes that are not valid UTF-8 are kept as they are.
std::string to_lower_unicode(std::string_view s);

}  // namespace harkwell::speech

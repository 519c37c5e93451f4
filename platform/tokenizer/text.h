// UTF-8 and Unicode helpers shared by the tokenizer's stages (internal).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/utf8.h"

namespace harkwell::tok::detail {

using harkwell::text::append_utf8;
using harkwell::text::is_valid_utf8;
using harkwell::text::utf8_sequence_length;

// Decodes the character at s[i] (s must be valid UTF-8) and moves i past it.
char32_t next_code_point(std::string_view s, std::size_t& i);

enum class NormalForm { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view s, NormalForm form);
std::string to_lower(std::string_view s);

bool is_whitespace(char32_t cp);
bool is_alphanumeric(char32_t cp);

// The byte-level alphabet: every byte gets a printable character, so byte sequences
// can live in a vocabulary of strings.
const std::array<std::string, 256>& byte_level_chars();
// The byte a byte-level character stands for, or -1 if it is not one.
int byte_level_byte(char32_t cp);

}  // namespace harkwell::tok::detail

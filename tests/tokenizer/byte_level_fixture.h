// Pieces of byte-level BPE files that the tokenizer's tests and benchmark build on.
#pragma once

#include <string>
#include <vector>

namespace harkwell::tok::testing {

// The byte-level alphabet written out independently of the library: printable Latin-1 stands
// for itself, every other byte moves to U+0100 and up in order.
inline std::vector<std::string> byte_alphabet() {
  std::vector<std::string> chars;
  int next = 256;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    const int cp = printable ? b : next++;
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    chars.push_back(s);
  }
  return chars;
}

// The split pattern of Qwen-family chat models.
inline constexpr const char* kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

}  // namespace harkwell::tok::testing

/*
 * Checks, decodes, encodes and repairs UTF-8 held in byte strings. Validation, decoding and lossy
 * repair share one strict scanner, whose signed result tells them how far to step. The counting
 * and cutting helpers skip that check and look only at whether a byte has the form 10xxxxxx, so
 * their answers count characters only in valid text.
 */
#include "platform/text/utf8.h"

namespace harkwell::text {
namespace {

// Length of the well-formed sequence starting at `i`, or, when it is ill-formed, minus the
// length of its maximal subpart (at least 1).
int sequence_at(std::string_view s, std::size_t i) noexcept {
  // The caller must ensure i < s.size(); only the later bytes are checked against the end.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  // Narrowing the second byte rules out overlong forms (E0, F0), surrogates (ED) and values past
  // U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
  else if (b0 == 0xE0) need = 3, lo = 0xA0;
  else if (b0 == 0xED) need = 3, hi = 0x9F;
  else if (b0 >= 0xE1 && b0 <= 0xEF) need = 3;
  else if (b0 == 0xF0) need = 4, lo = 0x90;
  else if (b0 == 0xF4) need = 4, hi = 0x8F;
  else if (b0 >= 0xF1 && b0 <= 0xF3) need = 4;
  else return -1;
  int have = 1;
  while (have < need) {
    // Cut-off text: E2 82 at the end of s gives -2, one unit for the two bytes present.
    if (i + static_cast<std::size_t>(have) >= s.size()) return -have;
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(have)]);
    const bool fits = have == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return -have;
    ++have;
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const int n = sequence_at(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const int n = sequence_at(s, i);
  if (n < 0) {
    // Steps a single byte even when the ill-formed part is longer, unlike utf8_lossy.
    len = 1;
    return std::nullopt;
  }
  len = static_cast<std::size_t>(n);
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (n == 1) return b0;
  // The mask keeps the lead's payload bits: for E2 82 AC, n is 3, the mask 0x0F, and cp goes 0x2,
  // 0x82, 0x20AC.
  char32_t cp = b0 & (0x7F >> n);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  // Only a starting size: one bad byte becomes three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const int n = sequence_at(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

// Judges by the lead alone, so the length may run past the end of a cut-off string.
std::size_t utf8_sequence_length(unsigned char lead) noexcept {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::size_t utf8_length(std::string_view s) noexcept {
  std::size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view utf8_prefix(std::string_view s, std::size_t count) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the start of the character after the last one kept, so that one keeps its
      // continuation bytes.
      if (seen == count) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

// A pos at or past the end comes back unchanged.
std::size_t next_char_boundary(std::string_view s, std::size_t pos) noexcept {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace harkwell::text

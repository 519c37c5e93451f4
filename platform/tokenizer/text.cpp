/*
 * Decodes, normalizes, lowercases and classifies Unicode text, and maps bytes to printable
 * characters and back. Normalizing and lowercasing answer pure ASCII without ICU and otherwise go
 * through UTF-16 and back to UTF-8. The byte mapping rests on one pair of tables, built together
 * so that each direction undoes the other.
 */
#include "platform/tokenizer/text.h"

#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <vector>

#include "platform/tokenizer/tokenizer.h"

namespace harkwell::tok::detail {

// Needs i < s.size(). For C3 A9 the length is 2, the mask 0x1F leaves 3 from the first byte, and
// (3 << 6) | 0x29 gives U+00E9.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = std::min(utf8_sequence_length(c), s.size() - i);
  if (len == 1) {
    ++i;
    return c;
  }
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const icu::Normalizer2& normalizer_for(NormalForm form) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case NormalForm::NFC: n = icu::Normalizer2::getNFCInstance(err); break;
    case NormalForm::NFD: n = icu::Normalizer2::getNFDInstance(err); break;
    case NormalForm::NFKC: n = icu::Normalizer2::getNFKCInstance(err); break;
    case NormalForm::NFKD: n = icu::Normalizer2::getNFKDInstance(err); break;
  }
  if (U_FAILURE(err) || n == nullptr)
    throw TokenizerError(std::string("Unicode normalization data unavailable: ") + u_errorName(err));
  return *n;
}

}  // namespace

std::string normalize(std::string_view s, NormalForm form) {
  if (is_ascii(s)) return std::string(s);  // ASCII is invariant under every form
  const icu::Normalizer2& n = normalizer_for(form);
  UErrorCode err = U_ZERO_ERROR;
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (n.isNormalized(u, err) && U_SUCCESS(err)) return std::string(s);
  // ICU calls do nothing when handed a failing status, so one left by the check above must be
  // cleared first.
  err = U_ZERO_ERROR;
  icu::UnicodeString r = n.normalize(u, err);
  if (U_FAILURE(err)) throw TokenizerError(std::string("Unicode normalization failed: ") + u_errorName(err));
  std::string out;
  r.toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
  // become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_whitespace(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_isUAlphabetic(c)) return true;
  const int8_t type = u_charType(c);
  // Covers numbers that are not alphabetic, such as superscript two or one half, besides the
  // decimal digits.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

namespace {

struct ByteLevelTables {
  std::array<std::string, 256> chars;
  std::vector<int> bytes;  // indexed by code point

  ByteLevelTables() {
    // Printable Latin-1 bytes stand for themselves; the rest are moved to U+0100 onwards.
    auto printable = [](int b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE); };
    int next = 256;
    // The 68 moved bytes end at U+0143, so 512 entries are enough; code points that stand for no
    // byte keep -1.
    bytes.assign(256 + 256, -1);
    for (int b = 0; b < 256; ++b) {
      // Moved bytes take code points in byte order: 0x00 to 0x1F come first, so the space, 0x20,
      // becomes U+0120, and U+0020 itself stands for no byte.
      const char32_t cp = printable(b) ? static_cast<char32_t>(b) : static_cast<char32_t>(next++);
      append_utf8(chars[b], cp);
      bytes[cp] = b;
    }
  }
};

const ByteLevelTables& byte_level_tables() {
  // Built on first use and kept until the program ends, so the references handed out stay valid.
  static const ByteLevelTables tables;
  return tables;
}

}  // namespace

const std::array<std::string, 256>& byte_level_chars() { return byte_level_tables().chars; }

int byte_level_byte(char32_t cp) {
  const auto& t = byte_level_tables();
  return cp < t.bytes.size() ? t.bytes[cp] : -1;
}

}  // namespace harkwell::tok::detail

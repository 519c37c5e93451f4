#include "speech_model/text_util.h"

#include <optional>
#include <vector>

#include <locale.h>
#include <wctype.h>

namespace harkwell::speech {
namespace {

// Decodes one character at s[i]; nullopt (and len 1) for an invalid sequence.
std::optional<char32_t> decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) { n = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; cp = b0 & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  len = n;
  return cp;
}

void encode(char32_t cp, std::string& out) {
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

// A Unicode-aware character classification that does not depend on the process locale.
locale_t unicode_ctype() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

char32_t lower_simple(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  locale_t loc = unicode_ctype();
  if (loc == static_cast<locale_t>(0)) return false;
  const auto w = static_cast<wint_t>(c);
  return towlower_l(w, loc) != w || towupper_l(w, loc) != w;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (!decode_at(s, i, len)) return false;
    i += len;
  }
  return true;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_whitespace_only(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    auto cp = decode_at(s, i, len);
    if (!cp || !is_unicode_whitespace(*cp)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    auto cp = decode_at(s, begin, len);
    if (!cp || !is_unicode_whitespace(*cp)) break;
    begin += len;
  }
  std::size_t end = begin;  // end of the last non-whitespace character
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len;
    auto cp = decode_at(s, i, len);
    i += len;
    if (!cp || !is_unicode_whitespace(*cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string to_lower_unicode(std::string_view s) {
  // Decode first: the final-sigma rule looks at both neighbours.
  struct Unit { std::optional<char32_t> cp; std::size_t at, len; };
  std::vector<Unit> units;
  units.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    auto cp = decode_at(s, i, len);
    units.push_back({cp, i, len});
    i += len;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t u = 0; u < units.size(); ++u) {
    const Unit& unit = units[u];
    if (!unit.cp) {
      out.append(s.substr(unit.at, unit.len));
      continue;
    }
    const char32_t c = *unit.cp;
    if (c == 0x130) {  // capital I with dot above
      out += 'i';
      encode(0x307, out);
    } else if (c == 0x3A3) {  // capital sigma: final form at the end of a word
      const bool after_cased = u > 0 && units[u - 1].cp && is_cased(*units[u - 1].cp);
      const bool before_cased = u + 1 < units.size() && units[u + 1].cp && is_cased(*units[u + 1].cp);
      encode(after_cased && !before_cased ? 0x3C2 : 0x3C3, out);
    } else {
      encode(lower_simple(c), out);
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (decode_at(s, i, len)) {
      out.append(s.substr(i, len));
    } else {
      // One replacement for a lead byte and the continuation bytes that follow it.
      const auto lead = static_cast<unsigned char>(s[i]);
      const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      while (len < want && i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
      out += "\xEF\xBF\xBD";
    }
    i += len;
  }
  return out;
}

std::size_t next_char_boundary(std::string_view s, std::size_t pos) {
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace harkwell::speech

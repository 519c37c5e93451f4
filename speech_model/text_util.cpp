/*
 * Classifies, trims and lower-cases UTF-8 text one code point at a time. Case checks handle ASCII
 * by plain comparisons and other characters through a fixed UTF-8 locale created on first use, so
 * results do not follow the process locale. The trimming and lower-casing loops count on the
 * decoder setting a non-zero length even for bytes it rejects, since that is how they move past
 * them.
 */
#include "speech_model/text_util.h"

#include <optional>
#include <vector>

#include <locale.h>
#include <wctype.h>

namespace harkwell::speech {
namespace {

// A Unicode-aware character classification that does not depend on the process locale.
locale_t unicode_ctype() {
  // newlocale gives 0 when this locale is unavailable, and that result is kept for the whole
  // process: characters outside ASCII then go through lower_simple unchanged and count as uncased.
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

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_whitespace_only(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    auto cp = harkwell::text::decode_utf8(s, i, len);
    if (!cp || !is_unicode_whitespace(*cp)) return false;
    i += len;
  }
  return true;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len;
    auto cp = harkwell::text::decode_utf8(s, begin, len);
    if (!cp || !is_unicode_whitespace(*cp)) break;
    begin += len;
  }
  std::size_t end = begin;  // end of the last non-whitespace character
  // For "  a b " begin is 2 and end goes from 3 to 5, giving "a b", so spaces inside survive. Text
  // of whitespace alone never enters the loop and gives an empty view.
  for (std::size_t i = begin; i < s.size();) {
    std::size_t len;
    auto cp = harkwell::text::decode_utf8(s, i, len);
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
    auto cp = harkwell::text::decode_utf8(s, i, len);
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
    // One character becomes two here, which the one-to-one lower_simple cannot return.
    if (c == 0x130) {  // capital I with dot above
      out += 'i';
      harkwell::text::append_utf8(out, 0x307);
    } else if (c == 0x3A3) {  // capital sigma: final form at the end of a word
      // Only a sigma with a cased character just before it and none just after takes the final
      // form, so a lone capital sigma becomes the ordinary small one.
      const bool after_cased = u > 0 && units[u - 1].cp && is_cased(*units[u - 1].cp);
      const bool before_cased = u + 1 < units.size() && units[u + 1].cp && is_cased(*units[u + 1].cp);
      harkwell::text::append_utf8(out, after_cased && !before_cased ? 0x3C2 : 0x3C3);
    } else {
      harkwell::text::append_utf8(out, lower_simple(c));
    }
  }
  return out;
}

}  // namespace harkwell::speech

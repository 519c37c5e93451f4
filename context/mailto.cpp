#include "context/mailto.h"

#include "platform/text/percent.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace harkwell::context {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "&amp;", "&#38;", "&#x26;" and the like: a link copied out of a web page keeps them, and
// some clients read them as the characters they stand for.
std::string decode_entities(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      const auto end = text.find(';', i);
      if (end != std::string_view::npos && end - i <= 10) {
        const std::string name = lower(text.substr(i + 1, end - i - 1));
        long code = -1;
        if (name == "amp") code = '&';
        else if (name == "quest") code = '?';
        else if (name == "equals") code = '=';
        else if (name.size() > 2 && name[0] == '#' && name[1] == 'x') code = std::strtol(name.c_str() + 2, nullptr, 16);
        else if (name.size() > 1 && name[0] == '#') code = std::strtol(name.c_str() + 1, nullptr, 10);
        if (code > 0 && code < 128) {
          out.push_back(static_cast<char>(code));
          i = end;
          continue;
        }
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

bool mailto_attaches_file(std::string_view url) {
  constexpr std::string_view kScheme = "mailto:";
  std::size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= ' ') ++start;
  if (lower(url.substr(start, kScheme.size())) != kScheme) return false;
  // Decoded until nothing changes: a name encoded twice reaches a client that decodes twice.
  // A link still encoded after that many rounds is no link of ours: refused as well.
  std::string text(url.substr(start + kScheme.size()));
  for (int round = 0;; ++round) {
    std::string next = decode_entities(text::percent_decode(text));
    if (next == text) break;
    if (round == 16) return true;
    text = std::move(next);
  }
  // Every parameter, whatever separates it; only its name counts, without blanks or controls.
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto end = text.find_first_of("?&;", at);
    const std::string_view part =
        std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (const auto equals = part.find('='); equals != std::string_view::npos) {
      std::string name;
      for (char c : part.substr(0, equals)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > ' ' && byte != 0x7f) name.push_back(static_cast<char>(std::tolower(byte)));
      }
      if (name.find("attach") != std::string::npos) return true;
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

}  // namespace harkwell::context

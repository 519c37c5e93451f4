/*
 * Turns the JSON arguments of one command call into typed values, or throws ArgumentError at the
 * first thing that does not fit. The readers look a key up through value(), check its JSON type
 * and copy the content out; a mismatch ends in fail(), which puts the key and the command's name
 * before the reason. path() is text() followed by path_refusal(), which callers can also use alone
 * on a path they read another way. describe_unexpected() words the value that was found, with
 * quote() and format_double() supplying the text of strings and floats.
 */
#include "src/lib/arguments.h"

#include "platform/desktop/services/services.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace harkwell::shell {

using desktop::Json;

namespace {

// A quoted string as the reader's messages quote it: backslash escapes for quote,
// backslash, tab, CR, LF and NUL, "\u{hex}" for the other control characters.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // 0x100 stands for "not a control character": neither a single byte nor a code point up to
    // U+009F can equal it.
    unsigned control = 0x100;
    if (c < 0x20 || c == 0x7f) {
      control = c;
    } else if (c == 0xc2 && i + 1 < s.size()) {  // U+0080..U+009F
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        control = next;
        ++i;
      }
    }
    if (control != 0x100) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", control);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// Takes the shortest digits and the exponent from to_chars, then places the point itself: plain
// notation for magnitudes from 1e-5 up to but not including 1e16, an exponent outside that. NaN
// and the infinities return first because their text has no exponent to parse.
std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);  // "-1.2345e+20"
  std::string out;
  if (sci[0] == '-') {
    out = "-";
    sci.erase(0, 1);
  }
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  // stoi accepts the sign and the leading zero of "+03" or "-07".
  const int exp10 = std::stoi(sci.substr(e + 1));
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;  // exponent of the last digit
  if (k >= 0 && kk <= 16) {
    // 1200 has digits "12", kk 4 and k 2, so two zeros are appended: "1200.0".
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 1234.5 has "12345" and kk 4.
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.001 has digits "1" and kk -2, so two zeros follow the point.
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    // A single digit takes no point: 1e20 has kk 21 and prints as "1e20".
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Read as unsigned so that a number above the signed 64-bit maximum keeps its value.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_double(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + quote(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "bytes";
  }
}

// Never returns, which is why value() can end without a return and the readers can use a value
// right after checking it.
void ArgumentReader::fail(std::string_view key, const std::string& reason) const {
  throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + call_.command + "`: " + reason);
}

// The reference points into call_.args, so it is good only while those arguments stay unchanged.
const Json& ArgumentReader::value(std::string_view key) const {
  if (call_.raw_body) {
    fail(key, "command " + call_.command + " expected a value for key " + std::string(key) +
                  " but the IPC call used a bytes payload");
  }
  // Arguments that are not an object count as lacking the key. A key that is present with null is
  // returned, and the reader then reports the wrong type.
  if (call_.args.is_object()) {
    auto it = call_.args.find(key);
    if (it != call_.args.end()) return *it;
  }
  fail(key, "command " + call_.command + " missing required key " + std::string(key));
}

std::string ArgumentReader::text(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_string()) fail(key, "invalid type: " + describe_unexpected(v) + ", expected a string");
  return v.get<std::string>();
}

std::optional<std::string> path_refusal(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return "the path holds a NUL character";
  // Counted as the file services count a path: its root, then each name between slashes.
  std::size_t components = path.starts_with('/') ? 1 : 0;
  // A name is counted at its first character, so repeated and trailing slashes add nothing:
  // "/a//b/" counts 3, for the root, a and b.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) ++components;
  }
  if (components > services::kMaxPathComponents) {
    return "the path has more than " + std::to_string(services::kMaxPathComponents) + " components";
  }
  return std::nullopt;
}

std::string ArgumentReader::path(std::string_view key) const {
  std::string out = text(key);
  if (auto why = path_refusal(out)) fail(key, *why);
  return out;
}

std::vector<std::uint8_t> ArgumentReader::bytes(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_array()) fail(key, "invalid type: " + describe_unexpected(v) + ", expected a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    // Unsigned is asked first because is_number_integer() is true for unsigned values too, and a
    // huge one read as int64 would change its value.
    if (item.is_number_unsigned()) {
      const auto n = item.get<std::uint64_t>();
      if (n > 255) fail(key, "invalid value: " + describe_unexpected(item) + ", expected u8");
      out.push_back(static_cast<std::uint8_t>(n));
    } else if (item.is_number_integer()) {
      const auto n = item.get<std::int64_t>();
      if (n < 0 || n > 255) fail(key, "invalid value: " + describe_unexpected(item) + ", expected u8");
      out.push_back(static_cast<std::uint8_t>(n));
    } else {
      // Whole floats end here as well: 1.0 fails with "floating point `1.0`, expected u8".
      fail(key, "invalid type: " + describe_unexpected(item) + ", expected u8");
    }
  }
  return out;
}

// One item that is not a string fails the whole read; an empty array gives an empty vector.
std::vector<std::string> ArgumentReader::texts(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_array()) fail(key, "invalid type: " + describe_unexpected(v) + ", expected a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const Json& item : v) {
    if (!item.is_string()) fail(key, "invalid type: " + describe_unexpected(item) + ", expected a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace harkwell::shell

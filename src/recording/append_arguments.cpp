/*
 * Parses the plain form of one JSON object in a single pass, without building a value tree. The
 * reader's cursor moves forward only, and each of its reads reports a mismatch through its return
 * value. The parsing function turns the first mismatch into nullopt and drops whatever it has
 * read, so a fallback has to start again from the whole body.
 */
#include "src/recording/append_arguments.h"

namespace harkwell::recording {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Leading space is skipped even when the character does not match, so a failed take can be
  // followed by a try for another one.
  bool take(char c) {
    skip_space();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  // A string without escapes or control characters; anything else is left to the general reader.
  std::optional<std::string_view> plain_string() {
    if (!take('"')) return std::nullopt;
    const char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '\\' || c < 0x20) return std::nullopt;
      ++p_;
    }
    if (p_ == end_) return std::nullopt;
    std::string_view s(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return s;
  }

  bool byte_array(std::vector<std::uint8_t>& out) {
    if (!take('[')) return false;
    out.clear();
    if (take(']')) return true;
    // Each turn reads one number. "255" grows as 2, 25, 255 and passes; "256" fails the range
    // test; "1000" fails at its fourth digit, long before the value could overflow. A comma
    // demands another number, so "[1,]" is refused.
    for (;;) {
      skip_space();
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      unsigned value = static_cast<unsigned>(*p_++ - '0');
      if (value == 0 && p_ < end_ && *p_ >= '0' && *p_ <= '9') return false;  // leading zero: not JSON
      int digits = 1;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        if (++digits > 3) return false;
        value = value * 10 + static_cast<unsigned>(*p_++ - '0');
      }
      if (value > 255) return false;
      if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;  // not an integer literal
      out.push_back(static_cast<std::uint8_t>(value));
      if (take(',')) continue;
      return take(']');
    }
  }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<AppendArguments> read_append_arguments_fast(std::string_view body) {
  Reader r(body);
  if (!r.take('{')) return std::nullopt;
  AppendArguments args;
  bool have_path = false, have_audio = false;
  // A value with its comma takes two to four bytes in compact text, so a third of the body is a
  // fair estimate; the vector still grows if the values are shorter.
  args.audio_data.reserve(body.size() / 3);
  for (;;) {
    auto key = r.plain_string();
    if (!key || !r.take(':')) return std::nullopt;
    if (*key == "filepath" && !have_path) {
      auto value = r.plain_string();
      if (!value) return std::nullopt;
      // Non-ASCII text needs UTF-8 validation: the general reader does that.
      for (char c : *value)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      args.filepath.assign(value->data(), value->size());
      have_path = true;
    } else if (*key == "audioData" && !have_audio) {
      if (!r.byte_array(args.audio_data)) return std::nullopt;
      have_audio = true;
    } else {
      // An unknown key and a repeated one both end here, so no second value can overwrite the
      // first.
      return std::nullopt;
    }
    if (r.take(',')) continue;
    if (!r.take('}') || !r.at_end()) return std::nullopt;
    break;
  }
  if (!have_path || !have_audio) return std::nullopt;
  return args;
}

}  // namespace harkwell::recording

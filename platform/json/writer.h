// A streaming JSON writer with a fixed key order (the caller's) and two layouts:
// compact (no white space) and indented (two spaces a level, "key": value, empty
// containers as [] or {}). No line break follows the last closing bracket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::json {

class Writer {
 public:
  explicit Writer(bool indented = false) : indented_(indented) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }

  Writer& key(std::string_view name);
  Writer& value(std::string_view text);
  Writer& value(const char* text) { return value(std::string_view(text)); }
  Writer& value(float number);
  Writer& value(std::uint64_t number);
  Writer& value(bool flag);
  Writer& null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  Writer& open(char bracket);
  Writer& close(char bracket);
  void before_value();
  void newline_indent(std::size_t depth);

  bool indented_;
  bool after_key_ = false;
  std::string out_;
  std::vector<bool> has_items_;  // one entry per open container
};

}  // namespace harkwell::json

/*
 * Appends JSON to one string as the calls arrive. has_items_ works as a stack with a flag for each
 * open container: before_value() reads it to decide on a comma, open() pushes and close() pops.
 * key() sets after_key_ so that the value after it gets no separator. Calls must come in valid
 * JSON order, since nothing here checks it.
 */
#include "platform/json/writer.h"

#include "platform/json/float_format.h"

namespace harkwell::json {

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Places the separator and indentation that precede a value or a key.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (indented_) newline_indent(has_items_.size());
}

Writer& Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::close(char bracket) {
  bool had_items = has_items_.back();
  has_items_.pop_back();
  // The entry is already popped, so the bracket is indented like the line that opened the
  // container.
  if (indented_ && had_items) newline_indent(has_items_.size());
  out_ += bracket;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  append_string(out_, name);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::value(std::string_view text) {
  before_value();
  append_string(out_, text);
  return *this;
}

Writer& Writer::value(float number) {
  before_value();
  append_f32(out_, number);
  return *this;
}

Writer& Writer::value(std::uint64_t number) {
  before_value();
  out_ += std::to_string(number);
  return *this;
}

Writer& Writer::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

}  // namespace harkwell::json

// Small JSON writing helpers for records whose exact text is part of a file format.
#pragma once

#include <string>
#include <string_view>

namespace harkwell::json {

// Shortest decimal digits that read back as the same 32-bit float, in plain notation
// with at least one digit after the point ("0.3", "50.0", "33.333336"); "null" when
// the value is not finite.
std::string format_f32(float value);
void append_f32(std::string& out, float value);

// A JSON string literal: quote, backslash and control characters escaped (short
// escapes where JSON has them, else \u00xx in lowercase hex); everything else as is.
void append_string(std::string& out, std::string_view utf8);

}  // namespace harkwell::json

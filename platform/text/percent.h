// Percent-decoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace harkwell::text {

// The bytes that `text` stands for: each "%XY" with two hex digits becomes that byte; any
// other '%' stays as it is. The result may not be valid UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace harkwell::text

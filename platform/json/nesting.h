// How deeply JSON text nests, counted without reading it: outside text (a page, a header)
// is measured before it is parsed, since writing, copying and comparing parsed values
// recurse once per level.
#pragma once

#include <string_view>

namespace harkwell::json {

// The deepest nesting outside text may have; deeper text is refused before it is read.
inline constexpr int kMaxOutsideDepth = 256;

// The depth of the deepest list or object (strings skipped). Stops counting past limit,
// so the answer is at most limit + 1. Text that is not JSON gives some depth; the parser
// refuses it later.
int nesting_depth(std::string_view text, int limit = kMaxOutsideDepth);

}  // namespace harkwell::json

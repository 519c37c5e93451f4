// A compiled Oniguruma pattern over UTF-8 text (internal).
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace harkwell::tok::detail {

class Regex {
 public:
  // Throws TokenizerError with Oniguruma's message when the pattern does not compile.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The non-empty, non-overlapping matches from left to right as [begin, end) byte offsets.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  void* regex_;  // OnigRegex, kept opaque so the Oniguruma header stays private
};

}  // namespace harkwell::tok::detail

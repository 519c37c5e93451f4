/*
 * Compiles a UTF-8 pattern with Oniguruma and scans texts with it, turning the library's error
 * codes into TokenizerError. The constructor sets the library up, checks the pattern's encoding
 * and keeps the compiled handle, which find_all searches with and the destructor frees. Each
 * find_all call has its own match region, so no result stays in the object.
 */
#include "platform/tokenizer/regex.h"

#include <oniguruma.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/tokenizer/text.h"
#include "platform/tokenizer/tokenizer.h"

namespace harkwell::tok::detail {

namespace {

void initialize_oniguruma() {
  static std::once_flag once;
  // Threads that build their first Regex together wait here until one of them has finished the
  // setup.
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string error_text(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int len = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  return std::string(reinterpret_cast<const char*>(buf), len > 0 ? static_cast<std::size_t>(len) : 0);
}

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

}  // namespace

Regex::Regex(std::string_view pattern) : regex_(nullptr) {
  initialize_oniguruma();
  if (!is_valid_utf8(pattern)) throw TokenizerError("regex pattern is not valid UTF-8");
  OnigRegex re = nullptr;
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int r = onig_new(&re, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                         ONIG_SYNTAX_DEFAULT, &info);
  if (r != ONIG_NORMAL) throw TokenizerError("invalid regex '" + std::string(pattern) + "': " + error_text(r, &info));
  regex_ = re;
}

Regex::~Regex() { onig_free(static_cast<OnigRegex>(regex_)); }

std::vector<std::pair<std::size_t, std::size_t>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  std::size_t pos = 0;
  while (pos <= text.size()) {
    // The subject begins at the whole text, not at pos, so look-behind sees earlier characters and
    // offsets need no shifting.
    const int r = onig_search(static_cast<OnigRegex>(regex_), start, end, start + pos, end, region.get(),
                              ONIG_OPTION_NONE);
    if (r == ONIG_MISMATCH) break;
    if (r < 0) throw TokenizerError("regex search failed: " + error_text(r, nullptr));
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    // With a* on "baa", the empty match at 0 moves pos to 1, [1, 3) is kept, and the empty match
    // at 3 ends the loop.
    if (e > b) {
      out.emplace_back(b, e);
      pos = e;
    } else {
      // An empty match splits nothing; step over one character and search on.
      if (b >= text.size()) break;
      pos = b + utf8_sequence_length(static_cast<unsigned char>(text[b]));
    }
  }
  return out;
}

}  // namespace harkwell::tok::detail

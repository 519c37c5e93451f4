// Reader of tokenizer.json files: BPE and Unigram models with the usual normalizers,
// pre-tokenizers (byte-level, Metaspace, regex splits), added tokens and decoders.
//
// Anything the reader does not know is reported with a TokenizerError that names it; it
// never guesses. An unknown model or decoder fails when the file is loaded. An unknown
// normalizer, pre-tokenizer or post-processor (and a truncation setting) only makes
// encode() fail, so such a file can still decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::tok {

struct TokenizerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace detail {
struct TokenizerImpl;
}

// Immutable once loaded; copies share the loaded data and every method may be called from
// several threads at once.
class Tokenizer {
 public:
  static Tokenizer from_file(const std::filesystem::path& path);
  static Tokenizer from_json(std::string_view json);

  // text must be valid UTF-8. add_special_tokens applies the file's post-processor (for
  // example a leading "<s>").
  std::vector<uint32_t> encode(std::string_view text, bool add_special_tokens = false) const;

  // The raw bytes the ids stand for. With a byte-level decoder these may stop inside a UTF-8
  // sequence (a multi-byte character split over several ids): callers decoding one id at a
  // time join the bytes and wait for the character to complete. An id that is neither in the
  // vocabulary nor an added token throws.
  std::string decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;

  std::optional<uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(uint32_t id) const;
  // Distinct ids: the model's vocabulary plus added tokens outside it.
  std::size_t vocab_size() const;
  // True for added tokens marked special (skipped by decode when asked).
  bool is_special(uint32_t id) const;

 private:
  explicit Tokenizer(std::shared_ptr<const detail::TokenizerImpl> impl);
  std::shared_ptr<const detail::TokenizerImpl> impl_;
};

}  // namespace harkwell::tok

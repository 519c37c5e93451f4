// The stages around the model: normalizers, pre-tokenizers, decoders and post-processors
// as read from a tokenizer file (internal; tests use it to check each stage alone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tokenizer/json_access.h"

namespace harkwell::tok::detail {

class Regex;

// A literal or regular-expression pattern ({"String": ...} or {"Regex": ...}).
class Pattern {
 public:
  static Pattern literal(std::string text);
  static Pattern regex(std::string_view expression);
  static Pattern from_json(const Json& j, std::string_view where);
  std::vector<std::pair<std::size_t, std::size_t>> find_all(std::string_view text) const;

 private:
  std::string literal_;
  std::shared_ptr<const Regex> regex_;
};

enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Cuts [0, length) at the given matches as the behaviour says; returns the non-empty parts.
std::vector<std::pair<std::size_t, std::size_t>> split_ranges(
    std::size_t length, const std::vector<std::pair<std::size_t, std::size_t>>& matches, SplitBehavior behavior,
    bool invert);

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void apply(std::string& text) const = 0;
};

// A piece of text on its way to the model; at_start marks the piece that begins the input.
struct Piece {
  std::string text;
  bool at_start = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void split(std::vector<Piece>& pieces) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode_chain(std::vector<std::string>& tokens) const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual void add_special_tokens(std::vector<uint32_t>& ids) const = 0;
};

// A null or absent description gives nullptr (the stage does nothing). A component this reader
// does not know fails on use, not on load: a file whose encoding side is out of reach can
// still decode. Malformed descriptions throw TokenizerError at once.
std::unique_ptr<Normalizer> make_normalizer(const Json* j);
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json* j);
std::unique_ptr<PostProcessor> make_post_processor(const Json* j);
// Decoding is what every user of a tokenizer needs, so an unknown decoder fails at load.
std::unique_ptr<Decoder> make_decoder(const Json* j);

}  // namespace harkwell::tok::detail

// The models that turn one pre-tokenized word into ids: BPE and Unigram (internal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tokenizer/json_access.h"

namespace harkwell::tok::detail {

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `word` to out; throws TokenizerError when part of it has no token.
  virtual void encode_word(std::string_view word, std::vector<uint32_t>& out) const = 0;
  virtual std::optional<uint32_t> token_to_id(std::string_view token) const = 0;
  virtual const std::string* id_to_token(uint32_t id) const = 0;
  virtual std::size_t vocab_size() const = 0;
};

// Reads the "model" object; an unknown model type throws TokenizerError naming it.
std::unique_ptr<Model> make_model(const Json& j);

}  // namespace harkwell::tok::detail

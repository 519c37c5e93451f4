/*
 * Turns text into token ids and back, as a JSON tokenizer description directs. Building gathers
 * the model, the optional stages and the added tokens in one object, which the Tokenizer then
 * holds as const. Encoding cuts out added tokens found in the raw text, normalizes the stretches
 * between them, cuts out those found after normalization, and sends the rest through the
 * pre-tokenizer to the model; the post-processor sees the complete id list. Decoding looks up each
 * id's text, added tokens before the model's, and passes the list to the decoder.
 */
#include "platform/tokenizer/tokenizer.h"

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "platform/io/fd.h"
#include "platform/tokenizer/json_access.h"
#include "platform/tokenizer/models.h"
#include "platform/tokenizer/pipeline.h"
#include "platform/tokenizer/text.h"

namespace harkwell::tok {

namespace detail {

namespace {

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool special = false;
  bool normalized = false;
  bool lstrip = false;
  bool rstrip = false;
  bool single_word = false;
};

// A stretch of text, or an added token (id set) covering [begin, end).
struct Segment {
  // Byte offsets into the string given to split, so those from the second matcher refer to
  // normalized text, not to the caller's.
  std::size_t begin, end;
  std::optional<uint32_t> id;
};

// Finds added tokens in text: leftmost first, the longest one where several start.
class AddedTokenMatcher {
 public:
  // Stores the text as a path of bytes in a tree, sharing nodes with tokens that begin alike.
  // Normalization may leave a token's text empty; such a token is not stored.
  void add(std::string text, const AddedToken& token) {
    if (text.empty()) return;
    int node = 0;
    for (unsigned char c : text) {
      int child = find_child(node, c);
      if (child < 0) {
        child = static_cast<int>(nodes_.size());
        nodes_.emplace_back();
        // The append above may move the nodes, so the parent is looked up again by index; a
        // reference held across it would dangle.
        nodes_[node].children.emplace_back(c, child);
      }
      node = child;
    }
    // When two tokens share a text, for instance after normalization, the first one added keeps
    // it.
    if (nodes_[node].token < 0) {
      nodes_[node].token = static_cast<int>(tokens_.size());
      tokens_.push_back(token);
    }
    first_byte_[static_cast<unsigned char>(text[0])] = true;
  }

  // Returns segments that cover the text in order without gaps. With a token "<s>" that has
  // lstrip, "a <s>b" gives text [0, 1), the token [1, 5) with its space, and text [5, 6).
  std::vector<Segment> split(std::string_view text) const {
    std::vector<Segment> out;
    std::size_t text_start = 0;
    for (std::size_t i = 0; i < text.size();) {
      if (!first_byte_[static_cast<unsigned char>(text[i])]) {
        ++i;
        continue;
      }
      int best = -1;
      std::size_t best_end = 0;
      // The walk goes on after a hit, so a longer token replaces a shorter one; if the longer path
      // breaks off, the last accepted hit stands.
      for (std::size_t j = i, node = 0; j < text.size(); ++j) {
        const int child = find_child(static_cast<int>(node), static_cast<unsigned char>(text[j]));
        if (child < 0) break;
        node = static_cast<std::size_t>(child);
        const int t = nodes_[node].token;
        // A single-word token that touches a letter or digit is passed over here, which leaves a
        // shorter or longer candidate free to win.
        if (t >= 0 && (!tokens_[t].single_word || stands_alone(text, i, j + 1))) {
          best = t;
          best_end = j + 1;
        }
      }
      if (best < 0) {
        ++i;
        continue;
      }
      const AddedToken& token = tokens_[best];
      std::size_t b = i, e = best_end;
      // Stops at text_start, so whitespace already taken by the token before is not covered twice.
      if (token.lstrip)
        while (b > text_start) {
          // Steps back over continuation bytes (10xxxxxx) to the first byte of the previous
          // character, as decoding must start there.
          std::size_t p = b - 1;
          while (p > text_start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
          std::size_t q = p;
          if (!is_whitespace(next_code_point(text, q))) break;
          b = p;
        }
      if (token.rstrip)
        while (e < text.size()) {
          std::size_t q = e;
          if (!is_whitespace(next_code_point(text, q))) break;
          e = q;
        }
      if (b > text_start) out.push_back({text_start, b, std::nullopt});
      out.push_back({b, e, token.id});
      text_start = i = e;
    }
    if (text_start < text.size()) out.push_back({text_start, text.size(), std::nullopt});
    return out;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int>> children;
    // Index into tokens_, or -1 where no token ends.
    int token = -1;
  };

  int find_child(int node, unsigned char c) const {
    for (auto [byte, child] : nodes_[node].children)
      if (byte == c) return child;
    return -1;
  }

  // A single-word token must not touch a letter or digit on either side.
  static bool stands_alone(std::string_view text, std::size_t b, std::size_t e) {
    if (b > 0) {
      std::size_t p = b - 1;
      while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
      if (is_alphanumeric(next_code_point(text, p))) return false;
    }
    if (e < text.size() && is_alphanumeric(next_code_point(text, e))) return false;
    return true;
  }

  // Node 0 is the root and exists from the start, so a lookup in an empty matcher is valid.
  std::vector<Node> nodes_ = std::vector<Node>(1);
  std::vector<AddedToken> tokens_;
  std::array<bool, 256> first_byte_{};
};

}  // namespace

struct TokenizerImpl {
  std::unique_ptr<Model> model;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  std::vector<AddedToken> added;
  std::unordered_map<uint32_t, std::size_t> added_by_id;
  std::unordered_map<std::string, uint32_t> added_by_content;
  AddedTokenMatcher raw_matcher;         // tokens matched in the text as given
  AddedTokenMatcher normalized_matcher;  // tokens matched after normalization
  // The reason encode must refuse, if there is one; decoding does not consult it.
  std::optional<std::string> encode_blocker;

  // Points into this object's own storage for an added token, so the result must not outlive the
  // object.
  const std::string* token_text(uint32_t id) const {
    if (auto it = added_by_id.find(id); it != added_by_id.end()) return &added[it->second].content;
    return model->id_to_token(id);
  }

  // Appends to ids. Pieces that the pre-tokenizer leaves empty never reach the model.
  void encode_text(std::string_view text, bool at_start, std::vector<uint32_t>& ids) const {
    std::vector<Piece> pieces{{std::string(text), at_start}};
    if (pre_tokenizer) pre_tokenizer->split(pieces);
    for (const Piece& p : pieces)
      if (!p.text.empty()) model->encode_word(p.text, ids);
  }
};

namespace {

std::vector<AddedToken> read_added_tokens(const Json& root) {
  std::vector<AddedToken> out;
  const Json* list = member(root, "added_tokens");
  if (!list) return out;
  if (!list->is_array()) malformed("added_tokens", "must be an array");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& t = (*list)[i];
    const std::string at = "added_tokens[" + std::to_string(i) + "]";
    if (!t.is_object()) malformed(at, "must be an object");
    AddedToken a;
    a.id = as_id(require(t, "id", at), at + ".id");
    a.content = get_string(t, "content", at);
    if (a.content.empty()) malformed(at + ".content", "must not be empty");
    a.special = get_bool_or(t, "special", at, false);
    // Unless the file says otherwise, special tokens are matched in the raw text and ordinary ones
    // after normalization.
    a.normalized = get_bool_or(t, "normalized", at, !a.special);
    a.lstrip = get_bool_or(t, "lstrip", at, false);
    a.rstrip = get_bool_or(t, "rstrip", at, false);
    a.single_word = get_bool_or(t, "single_word", at, false);
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::string> encode_blocker(const Json& root) {
  if (member(root, "truncation")) return "unsupported setting 'truncation'";
  if (const Json* padding = member(root, "padding")) {
    // Padding to the longest of a batch leaves a single text alone; a fixed length would not.
    const Json* strategy = member(*padding, "strategy");
    if (!(strategy && strategy->is_string() && strategy->get<std::string>() == "BatchLongest"))
      return "unsupported setting 'padding' with a fixed length";
  }
  return std::nullopt;
}

std::shared_ptr<TokenizerImpl> build(const Json& root) {
  if (!root.is_object()) malformed("the file", "must hold a JSON object");
  auto impl = std::make_shared<TokenizerImpl>();
  impl->model = make_model(require(root, "model", "tokenizer"));
  impl->normalizer = make_normalizer(member(root, "normalizer"));
  impl->pre_tokenizer = make_pre_tokenizer(member(root, "pre_tokenizer"));
  impl->post_processor = make_post_processor(member(root, "post_processor"));
  impl->decoder = make_decoder(member(root, "decoder"));
  impl->encode_blocker = encode_blocker(root);
  impl->added = read_added_tokens(root);
  for (std::size_t i = 0; i < impl->added.size(); ++i) {
    // The list is complete by now; growing it inside this loop would invalidate the reference.
    const AddedToken& a = impl->added[i];
    // The first entry wins for a repeated id or content, though later ones are still offered to a
    // matcher.
    impl->added_by_id.try_emplace(a.id, i);
    impl->added_by_content.try_emplace(a.content, a.id);
    // Without a normalizer both texts are the same, so all tokens share one matcher and the
    // longest-match rule holds among them.
    if (!a.normalized || !impl->normalizer) {
      impl->raw_matcher.add(a.content, a);
      continue;
    }
    // The token must be looked for in the form the text will have: under a lowercasing normalizer
    // "Foo" is stored as "foo" and also matches "FOO".
    std::string normalized = a.content;
    try {
      impl->normalizer->apply(normalized);
    } catch (const TokenizerError&) {
      // An unsupported normalizer stops every encode anyway; matching is moot then.
    }
    impl->normalized_matcher.add(normalized, a);
  }
  return impl;
}

}  // namespace

}  // namespace detail

Tokenizer::Tokenizer(std::shared_ptr<const detail::TokenizerImpl> impl) : impl_(std::move(impl)) {}

Tokenizer Tokenizer::from_json(std::string_view json) {
  detail::Json root;
  try {
    root = detail::Json::parse(json.begin(), json.end());
  } catch (const detail::Json::exception& e) {
    throw TokenizerError(std::string("malformed tokenizer file: not valid JSON (") + e.what() + ")");
  }
  // Values of an unexpected JSON type can still raise library exceptions while building; callers
  // get them as TokenizerError too.
  try {
    return Tokenizer(detail::build(root));
  } catch (const detail::Json::exception& e) {
    throw TokenizerError(std::string("malformed tokenizer file: ") + e.what());
  }
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  // In the model's folder (the user's): links are followed, a FIFO is never waited on.
  std::string text;
  if (const int error = io::read_regular_file(path.c_str(), io::Links::Follow, text); error != 0)
    throw TokenizerError("cannot open tokenizer file '" + path.string() + "': " + std::strerror(error));
  return from_json(text);
}

std::vector<uint32_t> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const detail::TokenizerImpl& t = *impl_;
  if (t.encode_blocker) throw TokenizerError(*t.encode_blocker);
  // The matchers step through the text by character and need valid UTF-8, so this check comes
  // before them.
  if (!detail::is_valid_utf8(text)) throw TokenizerError("text to encode is not valid UTF-8");
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 3 + 4);
  // Raw tokens are cut out before normalization, so it cannot alter them and they win over any
  // normalized token they overlap.
  for (const detail::Segment& seg : t.raw_matcher.split(text)) {
    if (seg.id) {
      ids.push_back(*seg.id);
      continue;
    }
    std::string normalized(text.substr(seg.begin, seg.end - seg.begin));
    if (t.normalizer) t.normalizer->apply(normalized);
    // A piece counts as the start of the input only if both offsets are 0; text that follows a
    // leading added token does not.
    for (const detail::Segment& sub : t.normalized_matcher.split(normalized)) {
      if (sub.id)
        ids.push_back(*sub.id);
      else
        t.encode_text(std::string_view(normalized).substr(sub.begin, sub.end - sub.begin),
                      seg.begin == 0 && sub.begin == 0, ids);
    }
  }
  if (add_special_tokens && t.post_processor) t.post_processor->add_special_tokens(ids);
  return ids;
}

std::string Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  const detail::TokenizerImpl& t = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    // Skipped ids are not looked up, but an unknown id is not special and still throws below.
    if (skip_special_tokens && is_special(id)) continue;
    const std::string* text = t.token_text(id);
    if (!text) throw TokenizerError("unknown token id " + std::to_string(id));
    // Copied because the decoder rewrites the list in place.
    tokens.push_back(*text);
  }
  std::string out;
  if (t.decoder) {
    t.decoder->decode_chain(tokens);
    // Joined without separators, so any spaces must already be in the decoder's strings.
    for (const std::string& s : tokens) out += s;
  } else {
    // Without a decoder tokens are shown as words.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i) out += ' ';
      out += tokens[i];
    }
  }
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Compares with the content as written in the file, not its normalized form; an added token
  // hides a model entry of the same text.
  if (auto it = impl_->added_by_content.find(std::string(token)); it != impl_->added_by_content.end())
    return it->second;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  const std::string* text = impl_->token_text(id);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::size_t Tokenizer::vocab_size() const {
  std::size_t n = impl_->model->vocab_size();
  // Counts only ids the model lacks: a model holding ids 0 to 99 with added ids 5 and 100 gives
  // 101. The map's keys are unique, so a repeated id counts once.
  for (const auto& [id, index] : impl_->added_by_id)
    if (!impl_->model->id_to_token(id)) ++n;
  return n;
}

// Only added tokens can be special; an id known to the model alone gives false.
bool Tokenizer::is_special(uint32_t id) const {
  auto it = impl_->added_by_id.find(id);
  return it != impl_->added_by_id.end() && impl_->added[it->second].special;
}

}  // namespace harkwell::tok

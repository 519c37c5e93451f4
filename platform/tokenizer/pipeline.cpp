/*
 * Builds the stages around the model from their JSON descriptions and runs them: normalizers
 * rewrite the text, pre-tokenizers cut it into pieces, post-processors put special ids around the
 * result, and decoders turn token strings back into text. Each factory picks a class by its type
 * name and passes a path string down for error messages; a Sequence recurses into its parts and
 * runs them in list order on the same value, which each stage edits in place. Splitting stages
 * share Pattern and split_ranges. An unknown decoder type fails while loading, but the other three
 * kinds load and throw when used.
 */
#include "platform/tokenizer/pipeline.h"

#include <algorithm>
#include <optional>

#include "platform/tokenizer/regex.h"
#include "platform/tokenizer/text.h"

namespace harkwell::tok::detail {

// ---------------------------------------------------------------------------------------------
// Patterns and splitting

Pattern Pattern::literal(std::string text) {
  // text must not be empty: find_all steps by its length and would never move on. from_json and
  // single_char both reject an empty string before it gets here.
  Pattern p;
  p.literal_ = std::move(text);
  return p;
}

Pattern Pattern::regex(std::string_view expression) {
  Pattern p;
  p.regex_ = std::make_shared<const Regex>(expression);
  return p;
}

Pattern Pattern::from_json(const Json& j, std::string_view where) {
  if (const Json* s = member(j, "String")) {
    if (!s->is_string() || s->get<std::string>().empty()) malformed(where, "String pattern must be a non-empty string");
    return literal(s->get<std::string>());
  }
  if (const Json* r = member(j, "Regex")) {
    if (!r->is_string()) malformed(where, "Regex pattern must be a string");
    return regex(r->get<std::string>());
  }
  malformed(where, "must be {\"String\": ...} or {\"Regex\": ...}");
}

// Literal matches do not overlap, as each search resumes behind the last match: "aa" occurs in
// "aaa" once, at (0, 2). The pairs are begin and end byte offsets in ascending order, which
// split_ranges and replace_all rely on.
std::vector<std::pair<std::size_t, std::size_t>> Pattern::find_all(std::string_view text) const {
  if (regex_) return regex_->find_all(text);
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t pos = text.find(literal_); pos != std::string_view::npos;
       pos = text.find(literal_, pos + literal_.size()))
    out.emplace_back(pos, pos + literal_.size());
  return out;
}

// Cuts the text into consecutive parts at the matches, then lets the behavior decide what becomes
// of the match parts. For length 5 and the match (2, 3), Removed gives (0, 2), (3, 5); Isolated
// adds (2, 3) between them; MergedWithPrevious gives (0, 3), (3, 5); MergedWithNext gives (0, 2),
// (2, 5). The matches must be sorted and must not overlap.
std::vector<std::pair<std::size_t, std::size_t>> split_ranges(
    std::size_t length, const std::vector<std::pair<std::size_t, std::size_t>>& matches, SplitBehavior behavior,
    bool invert) {
  struct Part {
    std::size_t begin, end;
    bool is_match;
  };
  std::vector<Part> parts;
  std::size_t prev = 0;
  for (auto [b, e] : matches) {
    // invert swaps the flags only, so the gaps are then treated as matches and the matches as
    // text.
    if (b > prev) parts.push_back({prev, b, invert});
    parts.push_back({b, e, !invert});
    prev = e;
  }
  if (prev < length) parts.push_back({prev, length, invert});

  std::vector<Part> out;
  bool previous_match = false;
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const Part& p : parts)
        if (!p.is_match) out.push_back(p);
      break;
    case SplitBehavior::Isolated:
      out = parts;
      break;
    case SplitBehavior::MergedWithPrevious:
      for (const Part& p : parts) {
        // previous_match describes the part before, not the merged range, so only the first match
        // of a run joins the text: "a--b" split at "-" gives "a-", "-", "b".
        if (p.is_match && !previous_match && !out.empty())
          out.back().end = p.end;
        else
          out.push_back(p);
        previous_match = p.is_match;
      }
      break;
    case SplitBehavior::MergedWithNext:
      // Walks backwards so that a match can join the range already emitted after it; "a--b" gives
      // "a", "-", "-b". The result is then reversed to restore text order.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->is_match && !previous_match && !out.empty())
          out.back().begin = it->begin;
        else
          out.push_back(*it);
        previous_match = it->is_match;
      }
      std::reverse(out.begin(), out.end());
      break;
    case SplitBehavior::Contiguous:
      for (const Part& p : parts) {
        // Joins neighbours of the same kind, so "a--b" gives "a", "--", "b". The empty check
        // matters for the first part, since previous_match starts as false without any range to
        // extend.
        if (p.is_match == previous_match && !out.empty())
          out.back().end = p.end;
        else
          out.push_back(p);
        previous_match = p.is_match;
      }
      break;
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  ranges.reserve(out.size());
  // A zero-length match leaves no range of its own but still cuts the text where it stands: a
  // match (2, 2) in length 5 gives (0, 2), (2, 5) under Isolated.
  for (const Part& p : out)
    if (p.end > p.begin) ranges.emplace_back(p.begin, p.end);
  return ranges;
}

namespace {

[[noreturn]] void unsupported(std::string_view kind, std::string_view type) {
  throw TokenizerError("unsupported " + std::string(kind) + " '" + std::string(type) + "'");
}

std::string single_char(const Json& j, const char* key, std::string_view where, std::string fallback) {
  std::string s = get_string_or(j, key, where, std::move(fallback));
  std::size_t i = 0;
  // The comma expression decodes one character and then checks that it used the whole string, so a
  // three-byte character passes and "ab" does not. Validity is tested first so that only
  // well-formed UTF-8 is decoded. The fallback goes through the same test.
  if (s.empty() || !is_valid_utf8(s) || (next_code_point(s, i), i != s.size()))
    malformed(where_key(where, key), "must be a single character");
  return s;
}

// Finds the matches once in the old text and copies around them, so inserted content is not
// searched again. content goes in as it stands, even for a regex; group references are not
// expanded.
void replace_all(std::string& text, const Pattern& pattern, std::string_view content) {
  const auto matches = pattern.find_all(text);
  if (matches.empty()) return;
  std::string out;
  out.reserve(text.size());
  std::size_t prev = 0;
  for (auto [b, e] : matches) {
    out.append(text, prev, b - prev);
    out.append(content);
    prev = e;
  }
  out.append(text, prev, std::string::npos);
  text = std::move(out);
}

// Resumes behind each hit in the old text, so to may contain from without being replaced again:
// "a" to "aa" turns "aba" into "aabaa".
void replace_literal(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = text.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  std::size_t prev = 0;
  for (; pos != std::string::npos; pos = text.find(from, prev)) {
    out.append(text, prev, pos - prev);
    out.append(to);
    prev = pos + from.size();
  }
  out.append(text, prev, std::string::npos);
  text = std::move(out);
}

// ---------------------------------------------------------------------------------------------
// Normalizers

class UnsupportedNormalizer final : public Normalizer {
 public:
  explicit UnsupportedNormalizer(std::string type) : type_(std::move(type)) {}
  // Throws on use, not on construction, so a configuration that names such a type can still be
  // built.
  void apply(std::string&) const override { unsupported("normalizer", type_); }

 private:
  std::string type_;
};

class UnicodeNormalizer final : public Normalizer {
 public:
  explicit UnicodeNormalizer(NormalForm form) : form_(form) {}
  void apply(std::string& text) const override { text = normalize(text, form_); }

 private:
  NormalForm form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  void apply(std::string& text) const override { text = to_lower(text); }
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  void apply(std::string& text) const override {
    // Empty text stays empty, so no token arises from the prefix alone.
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void apply(std::string& text) const override { replace_all(text, pattern_, content_); }

 private:
  Pattern pattern_;
  std::string content_;
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  void apply(std::string& text) const override {
    std::size_t begin = 0, end = text.size();
    if (left_) {
      // begin moves up only after a whitespace character was read, so the break leaves it in front
      // of the first other character.
      for (std::size_t i = 0; i < text.size(); begin = i)
        if (!is_whitespace(next_code_point(text, i))) break;
    }
    if (right_) {
      // Characters are decoded forwards, so the right end is found by scanning the rest and
      // remembering the end of the last non-space. "  a b " gives begin 2 and end 5, hence "a b";
      // text of whitespace only gives end == begin and becomes empty.
      end = begin;
      for (std::size_t i = begin; i < text.size();)
        if (!is_whitespace(next_code_point(text, i))) end = i;
    }
    text = text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> parts) : parts_(std::move(parts)) {}
  void apply(std::string& text) const override {
    for (const auto& p : parts_) p->apply(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> parts_;
};

// where grows with each nesting level, so an error names a place such as
// normalizer.normalizers[1].pattern. The parts of a Sequence are built before the sequence itself,
// and one malformed part makes the whole call throw.
std::unique_ptr<Normalizer> make_normalizer_at(const Json& j, const std::string& where) {
  const std::string type = type_of(j, where);
  if (type == "NFC") return std::make_unique<UnicodeNormalizer>(NormalForm::NFC);
  if (type == "NFD") return std::make_unique<UnicodeNormalizer>(NormalForm::NFD);
  if (type == "NFKC") return std::make_unique<UnicodeNormalizer>(NormalForm::NFKC);
  if (type == "NFKD") return std::make_unique<UnicodeNormalizer>(NormalForm::NFKD);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "Prepend") return std::make_unique<PrependNormalizer>(get_string(j, "prepend", where));
  if (type == "Replace")
    return std::make_unique<ReplaceNormalizer>(Pattern::from_json(require(j, "pattern", where), where + ".pattern"),
                                               get_string(j, "content", where));
  if (type == "Strip")
    return std::make_unique<StripNormalizer>(get_bool_or(j, "strip_left", where, true),
                                             get_bool_or(j, "strip_right", where, true));
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> parts;
    const Json& list = require_array(j, "normalizers", where);
    for (std::size_t i = 0; i < list.size(); ++i)
      parts.push_back(make_normalizer_at(list[i], where + ".normalizers[" + std::to_string(i) + "]"));
    return std::make_unique<SequenceNormalizer>(std::move(parts));
  }
  return std::make_unique<UnsupportedNormalizer>(type);
}

// ---------------------------------------------------------------------------------------------
// Pre-tokenizers

class UnsupportedPreTokenizer final : public PreTokenizer {
 public:
  explicit UnsupportedPreTokenizer(std::string type) : type_(std::move(type)) {}
  void split(std::vector<Piece>&) const override { unsupported("pre-tokenizer", type_); }

 private:
  std::string type_;
};

// Splits every piece at the pattern's matches; only a part at offset 0 keeps the start mark.
void split_pieces(std::vector<Piece>& pieces, const Pattern& pattern, SplitBehavior behavior, bool invert) {
  std::vector<Piece> out;
  out.reserve(pieces.size());
  for (Piece& piece : pieces) {
    // Empty text has no ranges, or only empty ones that are dropped, so an empty piece vanishes
    // here, as does a piece made of nothing but removed parts.
    const auto ranges = split_ranges(piece.text.size(), pattern.find_all(piece.text), behavior, invert);
    if (ranges.size() == 1 && ranges[0].first == 0 && ranges[0].second == piece.text.size()) {
      out.push_back(std::move(piece));
      continue;
    }
    // Splitting " a" with the space removed leaves "a" at offset 1, which no longer counts as the
    // start.
    for (auto [b, e] : ranges) out.push_back({piece.text.substr(b, e - b), piece.at_start && b == 0});
  }
  pieces = std::move(out);
}

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void split(std::vector<Piece>& pieces) const override { split_pieces(pieces, pattern_, behavior_, invert_); }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// Built on first use and then shared; C++ makes this initialisation run once even with several
// threads. The lookahead leaves the last space of a run to the word after it, so "a  b" yields
// "a", " " and " b".
const Pattern& gpt2_pattern() {
  static const Pattern p =
      Pattern::regex(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  return p;
}

class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
      : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {}
  // The steps depend on their order: the added space must be there when the regex groups it with
  // the first word, and the bytes are mapped last because the regex needs the real letters and
  // digits. Without use_regex_ the pieces are mapped whole.
  void split(std::vector<Piece>& pieces) const override {
    if (add_prefix_space_)
      for (Piece& p : pieces)
        if (p.text.empty() || p.text[0] != ' ') p.text.insert(0, 1, ' ');
    if (use_regex_) split_pieces(pieces, gpt2_pattern(), SplitBehavior::Isolated, false);
    const auto& chars = byte_level_chars();
    for (Piece& p : pieces) {
      std::string mapped;
      mapped.reserve(p.text.size() * 2);
      for (unsigned char c : p.text) {
        const std::string& ch = chars[c];  // one or two bytes
        mapped.push_back(ch[0]);
        if (ch.size() > 1) mapped.push_back(ch[1]);
      }
      p.text = std::move(mapped);
    }
  }

 private:
  bool add_prefix_space_, use_regex_;
};

enum class PrependScheme { Always, First, Never };

// prepend_scheme takes precedence over add_prefix_space, and with neither key the result is
// Always.
PrependScheme prepend_scheme(const Json& j, const std::string& where) {
  if (const Json* s = member(j, "prepend_scheme")) {
    const std::string v = s->is_string() ? s->get<std::string>() : "";
    if (v == "always") return PrependScheme::Always;
    if (v == "first") return PrependScheme::First;
    if (v == "never") return PrependScheme::Never;
    malformed(where + ".prepend_scheme", "must be \"always\", \"first\" or \"never\"");
  }
  // Older files say add_prefix_space instead.
  return get_bool_or(j, "add_prefix_space", where, true) ? PrependScheme::Always : PrependScheme::Never;
}

// Tries replacement, then str_rep, then the default U+2581, whose UTF-8 form is the three bytes
// given.
std::string metaspace_replacement(const Json& j, const std::string& where) {
  if (member(j, "replacement")) return single_char(j, "replacement", where, "");
  return single_char(j, "str_rep", where, "\xE2\x96\x81");
}

class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(std::string replacement, PrependScheme scheme, bool split)
      : replacement_(std::move(replacement)), scheme_(scheme), split_(split), pattern_(Pattern::literal(replacement_)) {}
  // Spaces are replaced before the prefix test, so text that already began with a space does not
  // get a second mark. Under Always, "Hello world" with "_" as the mark becomes "_Hello_world" and
  // then the pieces "_Hello" and "_world". Of two marks in a row, the first becomes a piece of its
  // own.
  void split(std::vector<Piece>& pieces) const override {
    for (Piece& p : pieces) {
      replace_literal(p.text, " ", replacement_);
      const bool prepend = scheme_ == PrependScheme::Always || (scheme_ == PrependScheme::First && p.at_start);
      if (prepend && p.text.compare(0, replacement_.size(), replacement_) != 0) p.text.insert(0, replacement_);
    }
    if (split_) split_pieces(pieces, pattern_, SplitBehavior::MergedWithNext, false);
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
  bool split_;
  // Built from replacement_ in the initialiser list, so it has to stay declared after that member.
  Pattern pattern_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
  void split(std::vector<Piece>& pieces) const override {
    for (const auto& p : parts_) p->split(pieces);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

SplitBehavior split_behavior(const Json& j, const std::string& where) {
  const std::string b = get_string(j, "behavior", where);
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  malformed(where + ".behavior", "has the unknown value '" + b + "'");
}

std::unique_ptr<PreTokenizer> make_pre_tokenizer_at(const Json& j, const std::string& where) {
  const std::string type = type_of(j, where);
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelPreTokenizer>(get_bool_or(j, "add_prefix_space", where, true),
                                                   get_bool_or(j, "use_regex", where, true));
  if (type == "Metaspace")
    return std::make_unique<MetaspacePreTokenizer>(metaspace_replacement(j, where), prepend_scheme(j, where),
                                                   get_bool_or(j, "split", where, true));
  if (type == "Split")
    return std::make_unique<SplitPreTokenizer>(Pattern::from_json(require(j, "pattern", where), where + ".pattern"),
                                               split_behavior(j, where), get_bool_or(j, "invert", where, false));
  // With invert the gaps between matches count as the matches, so Removed drops the whitespace:
  // "Hi, you" gives "Hi", "," and "you".
  if (type == "Whitespace")  // keeps runs of word characters and runs of other non-spaces
    return std::make_unique<SplitPreTokenizer>(Pattern::regex(R"(\w+|[^\w\s]+)"), SplitBehavior::Removed, true);
  if (type == "WhitespaceSplit")
    return std::make_unique<SplitPreTokenizer>(Pattern::regex(R"(\s+)"), SplitBehavior::Removed, false);
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> parts;
    const Json& list = require_array(j, "pretokenizers", where);
    for (std::size_t i = 0; i < list.size(); ++i)
      parts.push_back(make_pre_tokenizer_at(list[i], where + ".pretokenizers[" + std::to_string(i) + "]"));
    return std::make_unique<SequencePreTokenizer>(std::move(parts));
  }
  return std::make_unique<UnsupportedPreTokenizer>(type);
}

// ---------------------------------------------------------------------------------------------
// Decoders

class ByteLevelDecoder final : public Decoder {
 public:
  // Joins everything into raw bytes; a token with a character outside the byte alphabet
  // (an added token, say) contributes its own bytes. The result may end inside a UTF-8
  // sequence when the ids stop there.
  void decode_chain(std::vector<std::string>& tokens) const override {
    // The bytes of one character can be spread over several tokens, so everything is joined into a
    // single string. The list holds exactly one entry afterwards, even if it was empty before.
    std::string out;
    for (const std::string& t : tokens) {
      const std::size_t mark = out.size();
      bool all_mapped = true;
      for (std::size_t i = 0; i < t.size();) {
        const int b = byte_level_byte(next_code_point(t, i));
        if (b < 0) {
          all_mapped = false;
          break;
        }
        out += static_cast<char>(b);
      }
      if (!all_mapped) {
        // Undoes the bytes already written for this token, so that it appears either fully mapped
        // or fully as it is.
        out.resize(mark);
        out += t;
      }
    }
    tokens.assign(1, std::move(out));
  }
};

class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, PrependScheme scheme) : replacement_(std::move(replacement)), scheme_(scheme) {}
  // Turns "_Hello", "_world" with the mark "_" into "Hello", " world": one leading mark is erased
  // from the first token only, and the others become spaces. With Never the first token's mark
  // becomes a space as well.
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      // The space added in front of the text when encoding is not part of it.
      if (i == 0 && scheme_ != PrependScheme::Never && t.compare(0, replacement_.size(), replacement_) == 0)
        t.erase(0, replacement_.size());
      replace_literal(t, replacement_, " ");
    }
  }

 private:
  std::string replacement_;
  PrependScheme scheme_;
};

// "<0xNN>" → the byte, else -1.
int fallback_byte(std::string_view t) {
  if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return -1;
  int v = 0;
  // Each digit shifts the earlier one up by four bits: "E2" gives 14, then 14 * 16 + 2 = 226.
  // Either letter case is accepted.
  for (char c : t.substr(3, 2)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else return -1;
  }
  return v;
}

class ByteFallbackDecoder final : public Decoder {
 public:
  // Runs of byte tokens become the text they spell, or one U+FFFD per byte when they are not
  // valid UTF-8 on their own.
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    std::string bytes;
    std::size_t count = 0;
    auto flush = [&] {
      if (count == 0) return;
      // The run is judged as a whole. E2 96 81 is one valid character and becomes one string, E2
      // 96 alone gives two replacement characters, and 41 FF gives two as well although 41 is
      // valid by itself.
      if (is_valid_utf8(bytes))
        out.push_back(bytes);
      else
        for (std::size_t k = 0; k < count; ++k) out.emplace_back("\xEF\xBF\xBD");
      bytes.clear();
      count = 0;
    };
    for (std::string& t : tokens) {
      const int b = fallback_byte(t);
      if (b >= 0) {
        bytes += static_cast<char>(b);
        ++count;
      } else {
        // Pending bytes go out before the ordinary token to keep the order; the flush after the
        // loop handles a run at the end of the list.
        flush();
        out.push_back(std::move(t));
      }
    }
    flush();
    tokens = std::move(out);
  }
};

class FuseDecoder final : public Decoder {
 public:
  // Leaves exactly one token, so a later decoder in a sequence works on the whole text instead of
  // token by token. An empty list becomes one empty string.
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const auto& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      // start_ is an upper limit: with a space as content and start_ 1, "  a" becomes " a", and
      // "a" is untouched.
      for (std::size_t k = 0; k < start_ && t.compare(0, content_.size(), content_) == 0; ++k)
        t.erase(0, content_.size());
      // The size test comes first because the subtraction would wrap around for a token shorter
      // than content_.
      for (std::size_t k = 0; k < stop_ && t.size() >= content_.size() &&
                              t.compare(t.size() - content_.size(), content_.size(), content_) == 0;
           ++k)
        t.resize(t.size() - content_.size());
    }
  }

 private:
  std::string content_;
  std::size_t start_, stop_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) replace_all(t, pattern_, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

class SuffixDecoder final : public Decoder {
 public:
  explicit SuffixDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  // The end-of-word mark becomes a space between words and nothing after the last one.
  void decode_chain(std::vector<std::string>& tokens) const override {
    // "low</w>", "er</w>" become "low ", "er". The mark is replaced wherever it occurs in a token,
    // not only at its end.
    for (std::size_t i = 0; i < tokens.size(); ++i)
      replace_literal(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
  }

 private:
  std::string suffix_;
};

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> parts) : parts_(std::move(parts)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& p : parts_) p->decode_chain(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> parts_;
};

// A missing count means 0, which makes StripDecoder leave that side alone.
std::size_t count_of(const Json& j, const char* key, const std::string& where) {
  const Json* v = member(j, key);
  if (!v) return 0;
  if (!v->is_number_integer() || v->get<int64_t>() < 0) malformed(where_key(where, key), "must be a non-negative integer");
  return v->get<std::size_t>();
}

// Unlike the other factories, this one throws at once for an unknown type, also when the type is
// nested in a Sequence.
std::unique_ptr<Decoder> make_decoder_at(const Json& j, const std::string& where) {
  const std::string type = type_of(j, where);
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Metaspace")
    return std::make_unique<MetaspaceDecoder>(metaspace_replacement(j, where), prepend_scheme(j, where));
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip")
    return std::make_unique<StripDecoder>(single_char(j, "content", where, " "), count_of(j, "start", where),
                                          count_of(j, "stop", where));
  if (type == "Replace")
    return std::make_unique<ReplaceDecoder>(Pattern::from_json(require(j, "pattern", where), where + ".pattern"),
                                            get_string(j, "content", where));
  if (type == "BPEDecoder") return std::make_unique<SuffixDecoder>(get_string_or(j, "suffix", where, "</w>"));
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Decoder>> parts;
    const Json& list = require_array(j, "decoders", where);
    for (std::size_t i = 0; i < list.size(); ++i)
      parts.push_back(make_decoder_at(list[i], where + ".decoders[" + std::to_string(i) + "]"));
    return std::make_unique<SequenceDecoder>(std::move(parts));
  }
  unsupported("decoder", type);
}

// ---------------------------------------------------------------------------------------------
// Post-processors (only the special tokens they add around a single sequence)

class UnsupportedPostProcessor final : public PostProcessor {
 public:
  explicit UnsupportedPostProcessor(std::string type) : type_(std::move(type)) {}
  void add_special_tokens(std::vector<uint32_t>&) const override { unsupported("post-processor", type_); }

 private:
  std::string type_;
};

class NoPostProcessing final : public PostProcessor {
 public:
  void add_special_tokens(std::vector<uint32_t>&) const override {}
};

class TemplatePostProcessor final : public PostProcessor {
 public:
  // Each item is either a run of special ids or nullopt for the input sequence.
  explicit TemplatePostProcessor(std::vector<std::optional<std::vector<uint32_t>>> items) : items_(std::move(items)) {}
  // Writes the items in order and puts a copy of ids at each nullopt: items [1], nullopt, [2] turn
  // 5, 6 into 1, 5, 6, 2. ids is replaced only after the loop, since it is read until then. With
  // empty ids the special tokens remain.
  void add_special_tokens(std::vector<uint32_t>& ids) const override {
    std::vector<uint32_t> out;
    out.reserve(ids.size() + 8);
    for (const auto& item : items_) {
      if (item)
        out.insert(out.end(), item->begin(), item->end());
      else
        out.insert(out.end(), ids.begin(), ids.end());
    }
    ids = std::move(out);
  }

 private:
  std::vector<std::optional<std::vector<uint32_t>>> items_;
};

class SequencePostProcessor final : public PostProcessor {
 public:
  explicit SequencePostProcessor(std::vector<std::unique_ptr<PostProcessor>> parts) : parts_(std::move(parts)) {}
  void add_special_tokens(std::vector<uint32_t>& ids) const override {
    // Each processor wraps what the one before produced, so the first in the list ends up
    // innermost.
    for (const auto& p : parts_) p->add_special_tokens(ids);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> parts_;
};

// Resolves the ids of the special tokens while loading, so adding them later is a plain copy. The
// item order is that of single, and one SpecialToken may stand for several ids. Only the sequence
// named A is accepted.
std::unique_ptr<PostProcessor> make_template(const Json& j, const std::string& where) {
  const Json& single = require_array(j, "single", where);
  const Json* specials = member(j, "special_tokens");
  std::vector<std::optional<std::vector<uint32_t>>> items;
  for (std::size_t i = 0; i < single.size(); ++i) {
    const std::string at = where + ".single[" + std::to_string(i) + "]";
    if (const Json* seq = member(single[i], "Sequence")) {
      if (get_string(*seq, "id", at + ".Sequence") != "A")
        malformed(at, "refers to a second sequence, which a single input does not have");
      items.emplace_back(std::nullopt);
    } else if (const Json* sp = member(single[i], "SpecialToken")) {
      const std::string name = get_string(*sp, "id", at + ".SpecialToken");
      const Json* entry = specials ? member(*specials, name.c_str()) : nullptr;
      if (!entry) malformed(where + ".special_tokens", "has no entry for '" + name + "'");
      const std::string entry_at = where + ".special_tokens." + name;
      const Json& list = require_array(*entry, "ids", entry_at);
      std::vector<uint32_t> ids;
      for (const Json& id : list) ids.push_back(as_id(id, entry_at + ".ids"));
      items.emplace_back(std::move(ids));
    } else {
      malformed(at, "must be a Sequence or a SpecialToken");
    }
  }
  return std::make_unique<TemplatePostProcessor>(std::move(items));
}

// cls/sep given as [token, id].
uint32_t pair_id(const Json& j, const char* key, const std::string& where) {
  // Only the id is used; the token string beside it is not compared with the vocabulary.
  const Json& v = require(j, key, where);
  if (!v.is_array() || v.size() != 2) malformed(where_key(where, key), "must be [token, id]");
  return as_id(v[1], where_key(where, key));
}

std::unique_ptr<PostProcessor> make_post_processor_at(const Json& j, const std::string& where) {
  const std::string type = type_of(j, where);
  if (type == "ByteLevel") return std::make_unique<NoPostProcessing>();  // only adjusts offsets
  if (type == "TemplateProcessing") return make_template(j, where);
  if (type == "RobertaProcessing" || type == "BertProcessing") {
    // Both types reduce to the same template: the cls id, the input, the sep id.
    std::vector<std::optional<std::vector<uint32_t>>> items;
    items.emplace_back(std::vector<uint32_t>{pair_id(j, "cls", where)});
    items.emplace_back(std::nullopt);
    items.emplace_back(std::vector<uint32_t>{pair_id(j, "sep", where)});
    return std::make_unique<TemplatePostProcessor>(std::move(items));
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PostProcessor>> parts;
    const Json& list = require_array(j, "processors", where);
    for (std::size_t i = 0; i < list.size(); ++i)
      parts.push_back(make_post_processor_at(list[i], where + ".processors[" + std::to_string(i) + "]"));
    return std::make_unique<SequencePostProcessor>(std::move(parts));
  }
  return std::make_unique<UnsupportedPostProcessor>(type);
}

}  // namespace

// A missing description gives a null pointer, not a stage that does nothing, so the caller has to
// test for it before use; the three factories below do the same. The string passed here is the
// root of the paths in error messages.
std::unique_ptr<Normalizer> make_normalizer(const Json* j) {
  return j ? make_normalizer_at(*j, "normalizer") : nullptr;
}

std::unique_ptr<PreTokenizer> make_pre_tokenizer(const Json* j) {
  return j ? make_pre_tokenizer_at(*j, "pre_tokenizer") : nullptr;
}

std::unique_ptr<PostProcessor> make_post_processor(const Json* j) {
  return j ? make_post_processor_at(*j, "post_processor") : nullptr;
}

std::unique_ptr<Decoder> make_decoder(const Json* j) { return j ? make_decoder_at(*j, "decoder") : nullptr; }

}  // namespace harkwell::tok::detail

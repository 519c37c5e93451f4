/*
 * Turns one word into token ids with either of two models, byte-pair merging or a best-scoring
 * segmentation, after reading the model and its vocabulary from JSON. make_model picks the class;
 * its constructor validates and fills the shared base tables, string to id and id to string, and
 * from then on encoding only reads them. Encoding appends to the caller's vector, and a character
 * without a token falls back to byte tokens, then the unknown token, then an exception. The BPE
 * model also keeps a cache of finished words behind a mutex, the one state that changes after
 * construction.
 */
#include "platform/tokenizer/models.h"

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <queue>
#include <unordered_map>

#include "platform/tokenizer/text.h"

namespace harkwell::tok::detail {

namespace {

// The is_transparent tag, together with std::equal_to<>, lets find take a string_view without
// building a std::string. That works because the standard gives a string and a view of the same
// characters equal hashes.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using TokenIds = std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>>;

// The token strings by id, for decoding.
class TokenTable {
 public:
  void add(const std::string& token, uint32_t id) {
    // Ids index a table; a file with a few huge ids would make it enormous.
    if (id >= (1u << 24)) malformed("model.vocab", "has the id " + std::to_string(id) + ", beyond this reader's limit");
    if (id >= tokens_.size()) {
      tokens_.resize(id + 1);
      present_.resize(id + 1, false);
    }
    if (!present_[id]) {
      tokens_[id] = token;
      present_[id] = true;
      ++count_;
    }
  }
  // Null for gaps and for ids past the end. The pointer goes into tokens_, so a later add that
  // resizes the vector invalidates it.
  const std::string* find(uint32_t id) const { return id < tokens_.size() && present_[id] ? &tokens_[id] : nullptr; }
  std::size_t count() const { return count_; }

 private:
  std::vector<std::string> tokens_;
  // Tells a gap from a token whose string is empty, which tokens_ alone cannot do.
  std::vector<bool> present_;
  std::size_t count_ = 0;
};

// Builds the name from the high and low four bits in upper case, so byte 10 gives "<0x0A>". The
// vocabulary lookup is exact, so a lower-case spelling there is not found.
std::string byte_token(unsigned char b) {
  static const char* hex = "0123456789ABCDEF";
  return std::string("<0x") + hex[b >> 4] + hex[b & 15] + ">";
}

// Ids of the "<0xNN>" tokens, or -1 where the vocabulary lacks one.
std::array<int64_t, 256> byte_ids(const TokenIds& vocab) {
  std::array<int64_t, 256> ids{};
  for (int b = 0; b < 256; ++b) {
    auto it = vocab.find(byte_token(static_cast<unsigned char>(b)));
    ids[b] = it == vocab.end() ? int64_t{-1} : int64_t{it->second};
  }
  return ids;
}

// Checks every byte before writing any, so on false out is unchanged and the caller can go on to
// the unknown token.
bool append_bytes(std::string_view ch, const std::array<int64_t, 256>& ids, std::vector<uint32_t>& out) {
  for (unsigned char c : ch)
    if (ids[c] < 0) return false;
  for (unsigned char c : ch) out.push_back(static_cast<uint32_t>(ids[c]));
  return true;
}

[[noreturn]] void no_token_for(std::string_view ch) {
  throw TokenizerError("cannot encode '" + std::string(ch) +
                       "': it has no token in the vocabulary and the model has no unknown token");
}

// ---------------------------------------------------------------------------------------------

// A model over a vocabulary of token strings: the lookups both models answer alike.
class VocabModel : public Model {
 public:
  std::optional<uint32_t> token_to_id(std::string_view token) const override {
    auto it = vocab_.find(token);
    return it == vocab_.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
  const std::string* id_to_token(uint32_t id) const override { return tokens_.find(id); }
  std::size_t vocab_size() const override { return tokens_.count(); }

 protected:
  // emplace keeps the first id of a repeated string, while tokens_ keeps the first string of a
  // repeated id.
  void add_token(const std::string& token, uint32_t id) {
    vocab_.emplace(token, id);
    tokens_.add(token, id);
  }

  TokenIds vocab_;
  TokenTable tokens_;
};

// ---------------------------------------------------------------------------------------------

class Bpe final : public VocabModel {
 public:
  // The order matters here: byte_ids needs the filled vocabulary, and read_merges needs both the
  // vocabulary and prefix_, so it runs last.
  explicit Bpe(const Json& j) {
    const std::string where = "model";
    if (const Json* d = member(j, "dropout"); d && !(d->is_number() && d->get<double>() == 0.0))
      throw TokenizerError("unsupported BPE option 'dropout' (random merges)");
    const Json& vocab = require(j, "vocab", where);
    if (!vocab.is_object()) malformed("model.vocab", "must be an object of token: id");
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
      const uint32_t id = as_id(it.value(), "model.vocab[\"" + it.key() + "\"]");
      add_token(it.key(), id);
    }
    if (const Json* u = member(j, "unk_token")) {
      if (!u->is_string()) malformed("model.unk_token", "must be a string");
      unk_token_ = u->get<std::string>();
    }
    prefix_ = get_string_or(j, "continuing_subword_prefix", where, "");
    suffix_ = get_string_or(j, "end_of_word_suffix", where, "");
    fuse_unk_ = get_bool_or(j, "fuse_unk", where, false);
    byte_fallback_ = get_bool_or(j, "byte_fallback", where, false);
    ignore_merges_ = get_bool_or(j, "ignore_merges", where, false);
    byte_ids_ = byte_ids(vocab_);
    read_merges(require_array(j, "merges", where));
  }

  // Looks for the word as a whole token if ignore_merges_ is set, then in the cache, and only then
  // runs the merges. The lock is released while merging, so two threads may work out the same word
  // at once; both get equal ids and the second emplace changes nothing.
  void encode_word(std::string_view word, std::vector<uint32_t>& out) const override {
    if (ignore_merges_) {
      if (auto it = vocab_.find(word); it != vocab_.end()) {
        out.push_back(it->second);
        return;
      }
    }
    const bool cacheable = word.size() <= kCacheWordBytes;
    if (cacheable) {
      std::lock_guard lock(cache_mutex_);
      if (auto it = cache_.find(word); it != cache_.end()) {
        out.insert(out.end(), it->second.begin(), it->second.end());
        return;
      }
    }
    std::vector<uint32_t> ids = merge_word(word);
    // The copy into out has to come first, because ids is moved into the cache below.
    out.insert(out.end(), ids.begin(), ids.end());
    if (cacheable) {
      std::lock_guard lock(cache_mutex_);
      if (cache_.size() >= kCacheEntries) cache_.clear();
      cache_.emplace(std::string(word), std::move(ids));
    }
  }

 private:
  static constexpr std::size_t kCacheWordBytes = 128;
  static constexpr std::size_t kCacheEntries = 50000;

  struct Merge {
    uint32_t rank;
    uint32_t id;
  };

  // Packs the pair with the left id in the high half, so (5, 7) gives 21474836487 and differs from
  // (7, 5).
  static uint64_t pair_key(uint32_t a, uint32_t b) { return (uint64_t{a} << 32) | b; }

  void read_merges(const Json& merges) {
    merges_.reserve(merges.size());
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
      const Json& m = merges[rank];
      const std::string at = "model.merges[" + std::to_string(rank) + "]";
      std::string a, b;
      if (m.is_string()) {
        // "a b": tokens cannot hold a space in this form; the array form exists for that.
        const std::string s = m.get<std::string>();
        const std::size_t space = s.find(' ');
        if (space == std::string::npos || space == 0 || space + 1 == s.size() || s.find(' ', space + 1) != std::string::npos)
          malformed(at, "must be two tokens separated by one space, not '" + s + "'");
        a = s.substr(0, space);
        b = s.substr(space + 1);
      } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
        a = m[0].get<std::string>();
        b = m[1].get<std::string>();
      } else {
        malformed(at, "must be \"a b\" or [\"a\", \"b\"]");
      }
      std::string merged = a;
      // The right part's continuation prefix is dropped when joining: with prefix "##", "un" and
      // "##able" become "unable". A prefix on the left part stays, as the result continues a word
      // too.
      merged.append(!prefix_.empty() && b.compare(0, prefix_.size(), prefix_) == 0 ? b.substr(prefix_.size()) : b);
      auto ia = vocab_.find(a), ib = vocab_.find(b), im = vocab_.find(merged);
      for (auto [it, name] : {std::pair{ia, &a}, std::pair{ib, &b}, std::pair{im, &merged}})
        if (it == vocab_.end()) malformed(at, "uses '" + *name + "', which is not in the vocabulary");
      // The first occurrence of a pair decides its rank.
      merges_.try_emplace(pair_key(ia->second, ib->second), Merge{static_cast<uint32_t>(rank), im->second});
    }
  }

  // The initial symbols of a word: its characters, or their bytes, or the unknown token.
  std::vector<uint32_t> initial_symbols(std::string_view word) const {
    std::vector<uint32_t> ids;
    ids.reserve(word.size());
    bool previous_unknown = false;
    std::string key;
    for (std::size_t i = 0; i < word.size();) {
      const std::size_t start = i;
      next_code_point(word, i);
      const std::string_view ch = word.substr(start, i - start);
      TokenIds::const_iterator it;
      if (prefix_.empty() && suffix_.empty()) {
        it = vocab_.find(ch);
      } else {
        key.clear();
        // The prefix goes on each character but the first and the suffix on the last, so with "##"
        // and "</w>" the word "ab" is looked up as "a" and "##b</w>".
        if (start > 0) key += prefix_;
        key += ch;
        if (i == word.size()) key += suffix_;
        it = vocab_.find(key);
      }
      if (it != vocab_.end()) {
        ids.push_back(it->second);
        previous_unknown = false;
        continue;
      }
      if (byte_fallback_ && append_bytes(ch, byte_ids_, ids)) {
        previous_unknown = false;
        continue;
      }
      if (!unk_token_) no_token_for(ch);
      auto unk = vocab_.find(*unk_token_);
      if (unk == vocab_.end())
        throw TokenizerError("the unknown token '" + *unk_token_ + "' is not in the vocabulary");
      // With fuse_unk_, a run of unknown characters yields one id; a known character or a byte
      // fallback in between starts a new run.
      if (!(fuse_unk_ && previous_unknown)) ids.push_back(unk->second);
      previous_unknown = true;
    }
    return ids;
  }

  // The symbols form a linked list over indices through next and prev, so a merge needs no
  // shifting. The left symbol takes the merged id and the right one is unlinked; the new pairs
  // this makes with the neighbours then go into the queue.
  std::vector<uint32_t> merge_word(std::string_view word) const {
    std::vector<uint32_t> ids = initial_symbols(word);
    const int n = static_cast<int>(ids.size());
    if (n < 2 || merges_.empty()) return ids;

    std::vector<int> next(n), prev(n);
    std::vector<char> alive(n, 1);
    for (int k = 0; k < n; ++k) {
      next[k] = k + 1 < n ? k + 1 : -1;
      prev[k] = k - 1;
    }
    struct Candidate {
      uint32_t rank;
      int pos;
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](int a) {
      const int b = next[a];
      if (b < 0) return;
      if (auto it = merges_.find(pair_key(ids[a], ids[b])); it != merges_.end()) queue.push({it->second.rank, a});
    };
    for (int k = 0; k + 1 < n; ++k) consider(k);

    // Lowest rank first, leftmost among equals; entries made stale by earlier merges are skipped.
    while (!queue.empty()) {
      const Candidate c = queue.top();
      queue.pop();
      const int a = c.pos;
      if (!alive[a] || next[a] < 0) continue;
      const int b = next[a];
      auto it = merges_.find(pair_key(ids[a], ids[b]));
      // Ranks differ between pairs, so an equal rank proves the pair at this position is still the
      // queued one. Given (b, c) at rank 0 and (a, b) at rank 1, "abc" first becomes a, bc; the
      // queued entry for (a, b) then finds the pair (a, bc) and is dropped.
      if (it == merges_.end() || it->second.rank != c.rank) continue;
      ids[a] = it->second.id;
      alive[b] = 0;
      next[a] = next[b];
      if (next[a] >= 0) prev[next[a]] = a;
      if (prev[a] >= 0) consider(prev[a]);
      consider(a);
    }
    std::vector<uint32_t> out;
    // Only the right half of a pair is ever unlinked, so index 0 survives and heads the list.
    for (int k = 0; k >= 0; k = next[k]) out.push_back(ids[k]);
    return out;
  }

  std::unordered_map<uint64_t, Merge> merges_;
  std::optional<std::string> unk_token_;
  std::string prefix_, suffix_;
  bool fuse_unk_ = false, byte_fallback_ = false, ignore_merges_ = false;
  std::array<int64_t, 256> byte_ids_{};

  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<std::string, std::vector<uint32_t>, StringHash, std::equal_to<>> cache_;
};

// ---------------------------------------------------------------------------------------------

class Unigram final : public VocabModel {
 public:
  explicit Unigram(const Json& j) {
    const Json& vocab = require_array(j, "vocab", "model");
    scores_.reserve(vocab.size());
    for (std::size_t id = 0; id < vocab.size(); ++id) {
      const Json& e = vocab[id];
      const std::string at = "model.vocab[" + std::to_string(id) + "]";
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
        malformed(at, "must be [piece, score]");
      const std::string piece = e[0].get<std::string>();
      add_token(piece, static_cast<uint32_t>(id));
      scores_.push_back(e[1].get<double>());
      max_piece_bytes_ = std::max(max_piece_bytes_, piece.size());
      min_score_ = std::min(min_score_, scores_.back());
    }
    if (const Json* u = member(j, "unk_id")) {
      const uint32_t id = as_id(*u, "model.unk_id");
      if (id >= scores_.size()) malformed("model.unk_id", "is not an id of the vocabulary");
      unk_id_ = id;
    }
    byte_fallback_ = get_bool_or(j, "byte_fallback", "model", false);
    byte_ids_ = byte_ids(vocab_);
  }

  // The most probable segmentation (Viterbi); a character without a piece scores well below
  // every piece and becomes bytes or the unknown token, runs of unknowns fused.
  void encode_word(std::string_view word, std::vector<uint32_t>& out) const override {
    // Cannot clash with a real id, since the token table rejects ids from 2^24 up.
    constexpr uint32_t kUnknown = std::numeric_limits<uint32_t>::max();
    const double unknown_score = min_score_ - 10.0;
    const std::size_t n = word.size();
    struct Best {
      double score = -std::numeric_limits<double>::infinity();
      std::size_t start = 0;
      uint32_t id = kUnknown;
    };
    // best[e] holds the best way found to cover the first e bytes: its score, and the start and id
    // of its last piece. Offsets inside a character are never reached and stay at minus infinity.
    std::vector<Best> best(n + 1);
    best[0].score = 0;
    for (std::size_t i = 0; i < n;) {
      std::size_t char_end = i;
      next_code_point(word, char_end);
      if (std::isfinite(best[i].score)) {
        bool single_char_piece = false;
        for (std::size_t j = char_end; j <= n && j - i <= max_piece_bytes_;) {
          if (auto it = vocab_.find(word.substr(i, j - i)); it != vocab_.end()) {
            const double s = best[i].score + scores_[it->second];
            // The strict comparison leaves the earlier start in place on a tie. With "a" at -1,
            // "b" at -2 and "ab" at -2.5, best[2] becomes -2.5 from start 0, and a + b at -3 does
            // not replace it.
            if (s > best[j].score) best[j] = {s, i, it->second};
            if (j == char_end) single_char_piece = true;
          }
          if (j == n) break;
          next_code_point(word, j);
        }
        // Gives a character without its own piece an unknown step, so the next character boundary
        // can be reached and the walk back from n has a complete path. With a lowest score of -2.5
        // that step costs -12.5.
        if (!single_char_piece && best[i].score + unknown_score > best[char_end].score)
          best[char_end] = {best[i].score + unknown_score, i, kUnknown};
      }
      i = char_end;
    }
    std::vector<std::pair<std::size_t, uint32_t>> path;  // (start, id) from the end
    for (std::size_t e = n; e > 0; e = best[e].start) path.emplace_back(best[e].start, best[e].id);
    bool previous_unknown = false;
    std::size_t end = 0;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const std::size_t start = it->first;
      // Each entry stores only its start; its end is the start of the following entry, or n for
      // the last.
      end = (it + 1 == path.rend()) ? n : (it + 1)->first;
      if (it->second != kUnknown) {
        out.push_back(it->second);
        previous_unknown = false;
        continue;
      }
      const std::string_view piece = word.substr(start, end - start);
      if (byte_fallback_ && append_bytes(piece, byte_ids_, out)) {
        previous_unknown = false;
        continue;
      }
      if (!unk_id_) no_token_for(piece);
      if (!previous_unknown) out.push_back(*unk_id_);
      previous_unknown = true;
    }
  }

 private:
  std::vector<double> scores_;
  std::size_t max_piece_bytes_ = 0;
  double min_score_ = 0;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
  std::array<int64_t, 256> byte_ids_{};
};

}  // namespace

// A given type wins; only without one does the presence of merges select BPE. The constructors do
// the remaining validation, so a returned model is ready to encode.
std::unique_ptr<Model> make_model(const Json& j) {
  if (!j.is_object()) malformed("model", "must be an object");
  std::string type;
  if (member(j, "type")) {
    type = get_string(j, "type", "model");
  } else if (member(j, "merges")) {
    type = "BPE";  // older files leave the type out
  } else {
    malformed("model.type", "is missing");
  }
  if (type == "BPE") return std::make_unique<Bpe>(j);
  if (type == "Unigram") return std::make_unique<Unigram>(j);
  throw TokenizerError("unsupported model '" + type + "'");
}

}  // namespace harkwell::tok::detail

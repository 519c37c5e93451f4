// Encode and decode speed of a byte-level BPE shaped like a chat model's tokenizer:
// a regex split, NFC and thousands of merges built from a made-up vocabulary of words.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/tokenizer/tokenizer.h"
#include "tests/tokenizer/byte_level_fixture.h"

namespace {

using nlohmann::json;
using harkwell::tok::Tokenizer;

using harkwell::tok::testing::byte_alphabet;
using harkwell::tok::testing::kQwenPattern;

std::vector<std::string> made_up_words(std::size_t count, uint32_t seed) {
  static const char* syllables[] = {"an", "be", "co", "de", "ing", "ter", "re", "con", "pro", "mo", "ti", "on",
                                    "al", "er", "st", "ly", "ment", "ra", "ve", "ous", "th", "qu", "sh", "ex"};
  std::mt19937 rng(seed);
  std::set<std::string> words;
  while (words.size() < count) {
    std::string w;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) w += syllables[rng() % std::size(syllables)];
    words.insert(w);
  }
  return {words.begin(), words.end()};
}

// Vocabulary: the 256 bytes, then every prefix of " word" and "word" for the known words,
// each reached by one merge; so known words become one token, unknown ones several.
std::string tokenizer_file(const std::vector<std::string>& words) {
  const auto chars = byte_alphabet();
  json vocab = json::object();
  for (int b = 0; b < 256; ++b) vocab[chars[b]] = b;
  json merges = json::array();
  int id = 256;
  for (const std::string& word : words) {
    for (const std::string& form : {word, " " + word}) {
      std::string built = chars[static_cast<unsigned char>(form[0])];
      for (std::size_t i = 1; i < form.size(); ++i) {
        const std::string& next = chars[static_cast<unsigned char>(form[i])];
        const std::string merged = built + next;
        if (!vocab.contains(merged)) {
          vocab[merged] = id++;
          merges.push_back(json::array({built, next}));
        }
        built = merged;
      }
    }
  }
  json added = json::array();
  for (const char* special : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"})
    added.push_back({{"id", id++}, {"content", special}, {"special", true}, {"normalized", false}});
  const json file = {
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", kQwenPattern}}}, {"behavior", "Isolated"}, {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}}}}},
      {"decoder", {{"type", "ByteLevel"}}},
      {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
  };
  return file.dump();
}

struct Fixture {
  std::vector<std::string> words = made_up_words(4000, 1);
  std::string file = tokenizer_file(words);
  Tokenizer tokenizer = Tokenizer::from_json(file);

  // Prose of known words (90%), unknown words, numbers, punctuation and some non-Latin text.
  std::string prose(std::size_t word_count, uint32_t seed) const {
    std::mt19937 rng(seed);
    const auto unknown = made_up_words(500, 2);
    static const char* extras[] = {", ", ". ", "? ", "\n\n", " 2024", " naïve", " 日本語", " 🎉", "'s"};
    std::string text = "<|im_start|>user\n";
    for (std::size_t k = 0; k < word_count; ++k) {
      const uint32_t r = rng() % 100;
      if (r < 90) text += " " + words[rng() % words.size()];
      else if (r < 95) text += " " + unknown[rng() % unknown.size()];
      else text += extras[rng() % std::size(extras)];
    }
    return text + "<|im_end|>\n";
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_Load(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(Tokenizer::from_json(f.file));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.file.size()));
  state.counters["vocab"] = static_cast<double>(f.tokenizer.vocab_size());
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// A prompt of state.range(0) words; the word cache is warm after the first round, as in a chat.
void BM_EncodePrompt(benchmark::State& state) {
  const auto& f = fixture();
  const std::string text = f.prose(static_cast<std::size_t>(state.range(0)), 3);
  std::size_t tokens = 0;
  for (auto _ : state) tokens = f.tokenizer.encode(text).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_EncodePrompt)->Arg(3000)->Arg(50000)->Unit(benchmark::kMillisecond);

// Every word new: the merge loop itself, without the cache.
void BM_EncodeUnseenWords(benchmark::State& state) {
  const auto& f = fixture();
  std::mt19937 rng(4);
  std::string text;
  for (int k = 0; k < 20000; ++k) {
    text += ' ';
    for (int n = 0; n < 8; ++n) text += static_cast<char>('a' + rng() % 26);
  }
  for (auto _ : state) {
    // A fresh tokenizer each round would measure loading; instead make every round's words new.
    state.PauseTiming();
    for (char& c : text)
      if (c != ' ') c = static_cast<char>('a' + (c - 'a' + 1) % 26);
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.tokenizer.encode(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeUnseenWords)->Unit(benchmark::kMillisecond);

// Streaming a reply: one id at a time.
void BM_DecodeOneIdAtATime(benchmark::State& state) {
  const auto& f = fixture();
  const auto ids = f.tokenizer.encode(f.prose(3000, 5));
  for (auto _ : state) {
    std::string out;
    for (uint32_t id : ids) out += f.tokenizer.decode(std::span(&id, 1), true);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ids.size()));
}
BENCHMARK(BM_DecodeOneIdAtATime)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Token texts, words, sentences and their times.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "speech_model/model.h"

namespace harkwell::speech {

enum class TimestampMode { Tokens = 0, Words = 1, Sentences = 2 };

// TDT token ids with their encoder frames -> (running text, timed tokens). Ids outside the
// vocabulary and special pieces such as <blk> make no token; "<unk>" is kept.
std::pair<std::string, std::vector<TimedToken>> assemble_tdt_tokens(
    const Vocabulary& vocabulary, std::span<const uint32_t> ids, std::span<const uint32_t> frames,
    std::span<const uint32_t> durations, uint32_t hop_length, uint32_t sampling_rate);

std::vector<TimedToken> tokens_to_text(const std::vector<TimedToken>& tokens, TimestampMode mode);
std::vector<TimedToken> group_word_timestamps(const std::vector<TimedToken>& tokens);
std::vector<TimedToken> group_sentences(const std::vector<TimedToken>& words);
std::string join_sentence_words(std::span<const TimedToken> words);

// The entries' texts joined with single spaces.
std::string join_entries(const std::vector<TimedToken>& entries);

}  // namespace harkwell::speech

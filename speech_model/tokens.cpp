/*
 * Turns decoder ids into timed pieces, pieces into words, and words into sentences, each stage
 * consuming the list of the one before. A leading space or word marker shows that a piece starts a
 * new word, so the first stage keeps it as a space. Times are computed from encoder frame numbers
 * there and only carried along by the later stages.
 */
#include "speech_model/tokens.h"

#include <string_view>

#include "speech_model/text_util.h"

namespace harkwell::speech {
namespace {

// The encoder emits one frame per 8 feature frames.
constexpr uint64_t kEncoderSubsampling = 8;

// Frame 10 with a hop of 160 at 16000 Hz gives 10 x 160 x 8 = 12800 samples, or 0.8 seconds. The
// product is taken in 64 bits so that it does not wrap at 32.
float frame_seconds(uint32_t frame, uint32_t hop_length, uint32_t sampling_rate) {
  const uint64_t samples = static_cast<uint64_t>(frame) * hop_length * kEncoderSubsampling;
  return static_cast<float>(samples) / static_cast<float>(sampling_rate);
}

// <unk> is exempt, so unknown pieces stay visible in the text.
bool is_special_piece(std::string_view piece) {
  return !piece.empty() && piece.front() == '<' && piece.back() == '>' && piece != "<unk>";
}

bool is_ascii_punctuation(unsigned char c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
}

bool is_attaching_punctuation(std::string_view word) {
  return word.size() == 1 && std::string_view("!),.:;?").find(word[0]) != std::string_view::npos;
}

bool has_sentence_ender(std::string_view text) {
  return text.find_first_of(".?!") != std::string_view::npos;
}

std::string replace_word_markers(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size();) {
    if (piece.substr(i, kWordMarker.size()) == kWordMarker) {
      out += ' ';
      i += kWordMarker.size();
    } else {
      out += piece[i++];
    }
  }
  return out;
}

}  // namespace

std::pair<std::string, std::vector<TimedToken>> assemble_tdt_tokens(
    const Vocabulary& vocabulary, std::span<const uint32_t> ids, std::span<const uint32_t> frames,
    std::span<const uint32_t> durations, uint32_t hop_length, uint32_t sampling_rate) {
  (void)durations;  // carried along by the decoder; tokens are timed from their frames
  std::string text;
  std::vector<TimedToken> tokens;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= vocabulary.tokens.size()) continue;
    const float start = frame_seconds(frames[i], hop_length, sampling_rate);
    // A token ends where the next id starts, even when that id is itself skipped; the last one
    // gets 10 ms. Two tokens on one frame give the first a zero length.
    const float end =
        i + 1 < ids.size() ? frame_seconds(frames[i + 1], hop_length, sampling_rate) : start + 0.01f;
    const std::string& piece = vocabulary.tokens[ids[i]];
    if (is_special_piece(piece)) continue;
    std::string piece_text = replace_word_markers(piece);
    text += piece_text;
    tokens.push_back({std::move(piece_text), start, end});
  }
  return {std::string(trim_unicode_whitespace(text)), std::move(tokens)};
}

std::vector<TimedToken> group_word_timestamps(const std::vector<TimedToken>& tokens) {
  std::vector<TimedToken> words;
  std::string current;
  float current_start = 0.0f;
  std::string last_kept;  // lower case

  // Drops a word equal to the last kept one, ignoring case, so "The the" leaves one entry with the
  // first one's times. A comma entry between two equal words keeps both.
  auto finish = [&](float end) {
    if (current.empty()) return;
    std::string lower = to_lower_unicode(current);
    if (lower != last_kept) {
      words.push_back({current, current_start, end});
      last_kept = std::move(lower);
    }
    current.clear();
  };

  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const std::string_view text = tokens[k].text;
    if (is_whitespace_only(text)) continue;

    const bool marked = text.starts_with(kWordMarker) || text.starts_with(' ');
    std::string_view stripped = text;
    while (stripped.starts_with(kWordMarker)) stripped.remove_prefix(kWordMarker.size());
    while (stripped.starts_with(' ')) stripped.remove_prefix(1);
    const bool apostrophe = stripped.starts_with('\'');
    bool wordy = false;
    for (char c : text) {
      if (!is_ascii_punctuation(static_cast<unsigned char>(c))) {
        wordy = true;
        break;
      }
    }

    // An unmarked piece continues the word unless it is pure punctuation, and one starting with an
    // apostrophe joins even when marked: " Hel", "lo", ",", " it", "'s" gives Hello, a comma and
    // it's.
    const bool continues = k > 0 && (marked ? apostrophe : (wordy || apostrophe));
    if (continues) {
      // current can be empty here after whitespace pieces or a bare marker, so the word takes its
      // start time from this piece.
      if (current.empty()) current_start = tokens[k].start;
      current += stripped;
    } else {
      // The pending word ends with the previous token; at k = 0 nothing is pending and finish does
      // nothing.
      finish(tokens[k - (k > 0 ? 1 : 0)].end);
      current_start = tokens[k].start;
      current.assign(stripped);
    }
  }
  if (!tokens.empty()) finish(tokens.back().end);
  return words;
}

// The entries "Hello", ",", "world" and "." become "Hello, world." because a lone closing mark
// takes no space before it.
std::string join_sentence_words(std::span<const TimedToken> words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && !is_attaching_punctuation(words[i].text)) text += ' ';
    text += words[i].text;
  }
  return text;
}

std::vector<TimedToken> group_sentences(const std::vector<TimedToken>& words) {
  std::vector<TimedToken> sentences;
  std::size_t begin = 0;
  auto close = [&](std::size_t end) {
    if (end == begin) return;
    std::span<const TimedToken> collected(words.data() + begin, end - begin);
    std::string text = join_sentence_words(collected);
    if (!text.empty()) sentences.push_back({std::move(text), collected.front().start, collected.back().end});
    begin = end;
  };
  // A word with a sentence ender is the last of its sentence. Words left after the last ender form
  // a final sentence through the close call below the loop.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (has_sentence_ender(words[i].text)) close(i + 1);
  }
  close(words.size());
  return sentences;
}

std::vector<TimedToken> tokens_to_text(const std::vector<TimedToken>& tokens, TimestampMode mode) {
  switch (mode) {
    case TimestampMode::Words:
      return group_word_timestamps(tokens);
    case TimestampMode::Sentences:
      return group_sentences(group_word_timestamps(tokens));
    case TimestampMode::Tokens:
      break;
  }
  return tokens;
}

std::string join_entries(const std::vector<TimedToken>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ' ';
    text += entries[i].text;
  }
  return text;
}

}  // namespace harkwell::speech

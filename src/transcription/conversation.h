// The transcript record: speaker turns, one sentence per transcribed chunk, and
// talk-time statistics, with its two JSON layouts (indented file, compact value).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harkwell {

// One transcribed speech chunk; times are seconds on the merged recording's timeline.
struct TranscribedSegment {
  std::string text;
  float start_time = 0.0f;
  float end_time = 0.0f;
  bool is_remote = false;
};

struct Sentence {
  std::uint64_t index = 0;  // 1-based over the whole meeting
  std::string speaker;
  float start_time = 0.0f;
  float end_time = 0.0f;
  float duration = 0.0f;
  std::string text;
};

struct Turn {
  std::string speaker;
  float start_time = 0.0f;
  float end_time = 0.0f;
  std::string text;
  std::vector<Sentence> sentences;
};

struct Statistics {
  float total_duration = 0.0f;
  float user_duration = 0.0f;
  float user_percentage = 0.0f;
  float remote_duration = 0.0f;
  float remote_percentage = 0.0f;
  std::uint64_t total_segments = 0;
};

struct ConversationResult {
  std::string full_conversation;
  std::vector<Turn> turns;
  Statistics statistics;
};

inline const char* speaker_name(bool is_remote) { return is_remote ? "Remote" : "User"; }

ConversationResult build_conversation(const std::vector<TranscribedSegment>& segments, std::string full_text);

// The transcript file's content: indented, no trailing line break.
std::string write_conversation_pretty(const ConversationResult& result);
// The command's value: no white space between tokens.
std::string conversation_to_json(const ConversationResult& result);

}  // namespace harkwell

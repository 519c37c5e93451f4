/*
 * Builds the conversation record from transcribed chunks and serializes it as JSON. One pass over
 * the segments sums talk time per speaker; a second groups neighbouring segments of one speaker
 * into turns. Segments are taken in the order given, without sorting. Both JSON layouts go through
 * one function, so their keys and order stay the same.
 */
#include "src/transcription/conversation.h"

#include "platform/json/writer.h"
#include "src/transcription/pipeline.h"

namespace harkwell {
namespace {

// Needs at least one sentence, since back() on an empty vector is undefined. The turn is moved
// from, so the caller must assign a fresh one before using it again.
void close_turn(Turn& turn, std::vector<Turn>& turns) {
  turn.end_time = turn.sentences.back().end_time;
  for (std::size_t i = 0; i < turn.sentences.size(); ++i) {
    if (i != 0) turn.text += ' ';
    turn.text += turn.sentences[i].text;
  }
  turns.push_back(std::move(turn));
}

// A zero total, as with no segments, gives 0 instead of a division by zero.
float percentage(float part, float total) { return total > 0.0f ? part / total * 100.0f : 0.0f; }

std::string to_json(const ConversationResult& r, bool indented) {
  json::Writer w(indented);
  w.begin_object();
  w.key("full_conversation").value(r.full_conversation);
  w.key("turns").begin_array();
  for (const auto& t : r.turns) {
    w.begin_object();
    w.key("speaker").value(t.speaker);
    w.key("start_time").value(t.start_time);
    w.key("end_time").value(t.end_time);
    w.key("text").value(t.text);
    w.key("sentences").begin_array();
    for (const auto& s : t.sentences) {
      w.begin_object();
      w.key("index").value(s.index);
      w.key("speaker").value(s.speaker);
      w.key("start_time").value(s.start_time);
      w.key("end_time").value(s.end_time);
      w.key("duration").value(s.duration);
      w.key("text").value(s.text);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  const auto& st = r.statistics;
  w.key("statistics").begin_object();
  w.key("total_duration").value(st.total_duration);
  w.key("user_duration").value(st.user_duration);
  w.key("user_percentage").value(st.user_percentage);
  w.key("remote_duration").value(st.remote_duration);
  w.key("remote_percentage").value(st.remote_percentage);
  w.key("total_segments").value(st.total_segments);
  w.end_object();
  w.end_object();
  return w.take();
}

}  // namespace

ConversationResult build_conversation(const std::vector<TranscribedSegment>& segments, std::string full_text) {
  ConversationResult result;
  result.full_conversation = std::move(full_text);

  Statistics& st = result.statistics;
  for (const auto& seg : segments) {
    float d = seg.end_time - seg.start_time;
    st.total_duration += d;
    (seg.is_remote ? st.remote_duration : st.user_duration) += d;
  }
  // With 6 s of user and 2 s of remote speech the total is 8 s, giving 75 and 25 percent.
  st.user_percentage = percentage(st.user_duration, st.total_duration);
  st.remote_percentage = percentage(st.remote_duration, st.total_duration);
  st.total_segments = segments.size();

  Turn open;
  bool open_remote = false;
  std::uint64_t counter = 0;
  for (const auto& seg : segments) {
    // A counter of 0 means no turn is open yet, so the first segment starts one whoever speaks.
    // User, User, Remote gives two turns, holding sentences 1 and 2, then 3.
    if (counter == 0 || seg.is_remote != open_remote) {
      if (counter != 0) close_turn(open, result.turns);
      open = Turn{};
      open.speaker = speaker_name(seg.is_remote);
      open.start_time = seg.start_time;
      open_remote = seg.is_remote;
    }
    Sentence s;
    s.index = ++counter;
    s.speaker = speaker_name(seg.is_remote);
    s.start_time = seg.start_time;
    s.end_time = seg.end_time;
    s.duration = seg.end_time - seg.start_time;
    s.text = trim_white_space(seg.text);
    open.sentences.push_back(std::move(s));
  }
  // No speaker change follows the last turn, so it is closed here; without segments there is none
  // to close.
  if (counter != 0) close_turn(open, result.turns);
  return result;
}

std::string write_conversation_pretty(const ConversationResult& result) { return to_json(result, true); }

std::string conversation_to_json(const ConversationResult& result) { return to_json(result, false); }

}  // namespace harkwell

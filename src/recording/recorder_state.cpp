/*
 * Runs the calls on each microphone file in the order they took their turns, keeps the open WAV
 * writers, and tracks what is still being recorded. A command takes a PathTurn, waits for the turn
 * before it, then runs one shared operation; the turn lives in the task's frame, so the next call
 * goes on once that frame is gone. Writers sit in a map under wav_writers_mutex. A meeting left
 * behind by a gone page passes, under dual_mutex, from stopped_with_page to one caller, and can go
 * back if that caller's page goes too.
 */
#include "src/recording/recorder_state.h"

#include "src/recording/dual_recording.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace harkwell::recording {

// ---- turns ----

PathTurn& PathTurn::operator=(PathTurn&& other) noexcept {
  // The turn held so far is released first, so a call queued behind it can go on. Moving lanes_
  // leaves other's pointer null, which makes the release() in its destructor do nothing.
  if (this != &other) {
    release();
    lanes_ = std::move(other.lanes_);
    path_ = std::move(other.path_);
    seq_ = other.seq_;
    previous_ = std::move(other.previous_);
    mine_ = std::move(other.mine_);
  }
  return *this;
}

rt::Task<void> PathTurn::wait() {
  // The sender of the turn before ours goes away when that turn is released.
  co_await previous_.recv();
  previous_ = {};
}

// Dropping mine_ is what wakes the next turn. Moving lanes_ into a local makes a second release()
// a no-op and keeps the TurnLanes alive until forget returns, even if this turn held the last
// reference.
void PathTurn::release() {
  if (!lanes_) return;
  mine_ = {};
  previous_ = {};
  auto lanes = std::move(lanes_);
  lanes->forget(path_, seq_);
}

PathTurn TurnLanes::take(const std::string& path) {
  auto [tx, rx] = rt::oneshot<Unit>();
  // Declared before the lock so that it is destroyed after it: if a copy below throws, the turn's
  // destructor calls forget, which locks the same mutex.
  PathTurn turn;
  std::lock_guard lock(mutex_);
  Lane& lane = lanes_[path];
  turn.lanes_ = shared_from_this();
  turn.path_ = path;
  turn.seq_ = ++lane.seq;
  // Links the chain: this turn gets the receiver left by the last one and leaves its own as the
  // new tail. With A as 1 and B as 2, A's release finds seq 2 and keeps the lane, and B's release
  // erases it.
  turn.previous_ = std::exchange(lane.tail, std::move(rx));
  turn.mine_ = std::move(tx);
  return turn;
}

void TurnLanes::forget(const std::string& path, std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  auto it = lanes_.find(path);
  // Only the last turn taken for a path removes its lane; later turns still chain on it.
  if (it != lanes_.end() && it->second.seq == seq) lanes_.erase(it);
}

// ---- state ----

RecorderState::RecorderState() : lanes_(std::make_shared<TurnLanes>()) {}

std::shared_ptr<RecorderState> new_recorder_state() { return std::make_shared<RecorderState>(); }

// The three locks are taken one after another, not together, so the answer is no single snapshot:
// a recording that starts or ends between two checks may be missed or still counted.
bool recording_running(RecorderState& state) {
  {
    std::lock_guard lock(state.dual_mutex);
    if (state.active_dual) return true;
  }
  {
    std::lock_guard lock(state.wav_writers_mutex);
    if (!state.wav_writers.empty()) return true;
  }
  std::lock_guard lock(state.system_recordings_mutex);
  return !state.system_recordings.empty();
}

std::shared_ptr<Completion> RecorderState::claim_system_file(const std::string& path,
                                                             std::shared_ptr<Completion> mine) {
  std::lock_guard lock(system_files_mutex_);
  auto& recorders = system_files_[path];
  // Ended recorders are dropped first, so the last entry left is the one to wait for. With A ended
  // and B running, C gets B's completion. The list holds weak pointers, so the caller must keep
  // `mine` alive for later claims to see it.
  std::erase_if(recorders, [](const auto& weak) {
    auto c = weak.lock();
    return !c || c->done();
  });
  std::shared_ptr<Completion> earlier = recorders.empty() ? nullptr : recorders.back().lock();
  recorders.push_back(std::move(mine));
  return earlier;
}

std::vector<std::shared_ptr<Completion>> RecorderState::system_files_in_use() {
  std::lock_guard lock(system_files_mutex_);
  std::vector<std::shared_ptr<Completion>> out;
  for (auto it = system_files_.begin(); it != system_files_.end();) {
    for (const auto& weak : it->second)
      if (auto c = weak.lock(); c && !c->done()) out.push_back(std::move(c));
    // Only expired entries are removed here; one that is done but still referenced stays in the
    // list and is just not returned. Paths left with no recorder lose their entry, which
    // claim_system_file does not do for other paths.
    std::erase_if(it->second, [](const auto& weak) { return weak.expired(); });
    it = it->second.empty() ? system_files_.erase(it) : std::next(it);
  }
  return out;
}

// ---- shared operations ----

namespace {

std::string too_many_writers_text() {
  return "Failed to create WAV writer: too many microphone files open (" + std::to_string(kMaxOpenWavWriters) +
         "): finalize one first";
}

// Whether one more file may be opened for path (reopening an open path always may).
bool writer_slot_free(RecorderState& state, const std::string& path) {
  std::lock_guard lock(state.wav_writers_mutex);
  return state.wav_writers.count(path) || state.wav_writers.size() < kMaxOpenWavWriters;
}

}  // namespace

// The file is created with no lock held, so appends to other files do not wait for the disk; only
// the swap into the map is locked. The caller must hold the path's turn, or two opens of one path
// could interleave.
CommandResult open_wav_writer(const std::string& path, RecorderState& state, const std::string& page) {
  // Each open writer holds a descriptor: past the bound nothing is created.
  if (!writer_slot_free(state, path)) return CommandResult::fail(too_many_writers_text());
  const auto folder = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return CommandResult::fail("Failed to create directory: " + ec.message());
  }
  std::optional<audio::WavFloatWriter> writer;
  try {
    writer.emplace(audio::WavFloatWriter::create(path));
  } catch (const audio::WavWriteError& e) {
    return CommandResult::fail(std::string("Failed to create WAV writer: ") + e.what());
  }
  std::optional<audio::WavFloatWriter> replaced;
  {
    std::lock_guard lock(state.wav_writers_mutex);
    // Counted again because the lock was free during creation: with 15 files open, two calls for
    // new paths both pass the first check, and the later one finds 16 here and backs out.
    if (!state.wav_writers.count(path) && state.wav_writers.size() >= kMaxOpenWavWriters) {
      // Other files were opened meanwhile.
      writer->abandon();
      return CommandResult::fail(too_many_writers_text());
    }
    // try_emplace leaves its argument unmoved when the key exists, so *writer is still whole for
    // the assignment in the branch below.
    auto [it, inserted] = state.wav_writers.try_emplace(path, std::move(*writer));
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(*writer);
    }
    // Reopening without a known page also clears the former owner, so the file is no longer tied
    // to the page that opened it before.
    if (page.empty()) {
      state.writer_pages.erase(path);
    } else {
      state.writer_pages[path] = page;
    }
  }
  // The replaced writer's file was just truncated by the new one: its buffered bytes and
  // sizes must not land in it.
  if (replaced) replaced->abandon();
  return CommandResult::text("Initialized audio file: " + path);
}

CommandResult close_wav_writer(const std::string& path, RecorderState& state) {
  std::lock_guard lock(state.wav_writers_mutex);
  // The entry leaves the map before finalize runs, so a failed finalize still closes the path: a
  // second call answers that no recording is active.
  auto node = state.wav_writers.extract(path);
  if (node.empty()) return CommandResult::fail("No active recording found for file: " + path);
  state.writer_pages.erase(path);
  try {
    node.mapped().finalize();
  } catch (const audio::WavWriteError& e) {
    return CommandResult::fail(std::string("Failed to finalize WAV file: ") + e.what());
  }
  return CommandResult::text("Audio saved successfully: " + path);
}

CommandResult append_to_writer(const std::string& path, RecorderState& state,
                               const std::vector<std::uint8_t>& audio_data) {
  // Held through the write, so the writer cannot be replaced or closed under it. After a failed
  // write the writer stays in the map and can still be closed.
  std::lock_guard lock(state.wav_writers_mutex);
  auto it = state.wav_writers.find(path);
  if (it == state.wav_writers.end()) return CommandResult::fail("No active recording found for file: " + path);
  try {
    it->second.append_le_bytes(audio_data);
  } catch (const audio::WavWriteError& e) {
    return CommandResult::fail(std::string("Failed to write sample: ") + e.what());
  }
  return CommandResult::null();
}

// ---- commands ----

rt::Task<CommandResult> initialize_audio_file(RecorderState& state, PathTurn turn, std::string page) {
  co_await turn.wait();
  co_return open_wav_writer(turn.path(), state, page);
}

rt::Task<CommandResult> initialize_audio_file(RecorderState& state, std::string filepath, std::string page) {
  // A plain function, not a coroutine: the turn is taken during the call itself, whenever the
  // returned task gets to run.
  return initialize_audio_file(state, state.take_turn(filepath), std::move(page));
}

rt::Task<CommandResult> append_audio_data(RecorderState& state, PathTurn turn, std::vector<std::uint8_t> audio_data) {
  co_await turn.wait();
  co_return append_to_writer(turn.path(), state, audio_data);
}

rt::Task<CommandResult> append_audio_data(RecorderState& state, std::string filepath,
                                          std::vector<std::uint8_t> audio_data) {
  return append_audio_data(state, state.take_turn(filepath), std::move(audio_data));
}

rt::Task<CommandResult> finalize_audio_file(RecorderState& state, PathTurn turn) {
  co_await turn.wait();
  co_return close_wav_writer(turn.path(), state);
}

rt::Task<CommandResult> finalize_audio_file(RecorderState& state, std::string filepath) {
  return finalize_audio_file(state, state.take_turn(filepath));
}

}  // namespace harkwell::recording

namespace harkwell::recording {

namespace {

// Whether the slug's meeting may be handed out: its files are final (or the bound passed) and
// the page that asked is still there.
rt::Task<std::optional<std::string>> hand_out_stopped(RecorderState& state, RecorderState::StoppedWithPage stopped,
                                                      std::shared_ptr<RecorderState::PendingTake> take,
                                                      std::string slug) {
  if (stopped.stopped) co_await stopped.stopped->wait();
  // Bounded as the Stop button's stop is: a hung sound server never holds the answer.
  if (stopped.system_finished) co_await stopped.system_finished->wait_for(kSystemStopWait);
  {
    // The take is removed and its mark read under one lock, so a page that goes is either seen
    // here or finds no pending take. A meeting put there by a later stop is kept in preference to
    // this one.
    std::lock_guard lock(state.dual_mutex);
    std::erase(state.pending_takes, take);
    if (take->page_gone) {
      // Told to nobody: it stays for the next page.
      if (!state.stopped_with_page) state.stopped_with_page = std::move(stopped);
      co_return std::nullopt;
    }
  }
  co_return slug;
}

rt::Task<std::optional<std::string>> nothing_stopped() { co_return std::nullopt; }

}  // namespace

rt::Task<std::optional<std::string>> take_stopped_recording(RecorderState& state, const std::string& page) {
  std::lock_guard lock(state.dual_mutex);
  if (!state.stopped_with_page) return nothing_stopped();
  const std::string name = std::filesystem::path(state.stopped_with_page->mic).filename().string();
  // "mic-" and ".wav" take 8 characters, so at least one must remain for the slug: mic-a.wav has 9
  // and gives "a". A meeting with another name is dropped, so it is not looked at again.
  if (name.size() <= 8 || name.rfind("mic-", 0) != 0 || !name.ends_with(".wav")) {
    state.stopped_with_page.reset();
    return nothing_stopped();
  }
  // Shared by the pending list, through which the page can be marked as gone, and by the waiting
  // task, which reads that mark at its end.
  auto take = std::make_shared<RecorderState::PendingTake>(RecorderState::PendingTake{page});
  state.pending_takes.push_back(take);
  RecorderState::StoppedWithPage stopped = std::move(*state.stopped_with_page);
  // Moving out of an optional leaves it engaged, so without this reset a second caller would be
  // handed an emptied meeting.
  state.stopped_with_page.reset();
  return hand_out_stopped(state, std::move(stopped), std::move(take), name.substr(4, name.size() - 8));
}

}  // namespace harkwell::recording

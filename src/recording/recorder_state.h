#pragma once
// The recording subsystem's shared state and the microphone WAV commands.
//
// The UI pushes microphone samples with append_audio_data, many calls a second, each as its
// own task. Calls for one microphone file are carried out in the order they arrived: each
// call takes a PathTurn on the thread that receives the calls (cheap, no waiting), and its
// task waits for the turns before it to finish.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/runtime/runtime.h"
#include "src/audio/wav_float_writer.h"
#include "src/recording/command_result.h"
#include "src/recording/completion.h"

namespace harkwell::recording {

struct StopSignal {};

// A running system-audio recording as the commands see it.
struct SystemRecording {
  rt::Sender<StopSignal> stop;           // the recorder task's stop channel (capacity 1)
  std::shared_ptr<Completion> finished;  // completes when the recorder task has ended
};

// The dual recording that runs: one at a time, whichever page asks.
struct ActiveDualRecording {
  std::string mic;
  std::string sys;
  std::string page;  // the page load that started it (empty: not known)
  std::uint64_t id = 0;
};

class TurnLanes;

// A call's place among the calls for one microphone file. Dropping it (or release()) lets
// the next call for that file go on.
class PathTurn {
 public:
  PathTurn() = default;
  PathTurn(PathTurn&&) noexcept = default;
  PathTurn& operator=(PathTurn&&) noexcept;
  ~PathTurn() { release(); }

  const std::string& path() const { return path_; }
  // Resumes once every earlier turn for the same path has been released.
  rt::Task<void> wait();
  void release();

 private:
  friend class TurnLanes;
  std::shared_ptr<TurnLanes> lanes_;
  std::string path_;
  std::uint64_t seq_ = 0;
  rt::OneshotReceiver<Unit> previous_;
  rt::OneshotSender<Unit> mine_;
};

class TurnLanes : public std::enable_shared_from_this<TurnLanes> {
 public:
  PathTurn take(const std::string& path);

 private:
  friend class PathTurn;
  void forget(const std::string& path, std::uint64_t seq);
  struct Lane {
    rt::OneshotReceiver<Unit> tail;
    std::uint64_t seq = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Lane> lanes_;
};

class RecorderState {
 public:
  RecorderState();

  // Open microphone writers by path (the text exactly as the caller gave it), and the page
  // load that opened each (when known), so that a page that goes leaves no file open.
  std::mutex wav_writers_mutex;
  std::unordered_map<std::string, audio::WavFloatWriter> wav_writers;
  std::unordered_map<std::string, std::string> writer_pages;

  // Stop senders of running system-audio recordings by system path.
  std::mutex system_recordings_mutex;
  std::unordered_map<std::string, SystemRecording> system_recordings;

  // The running dual recording, from its start until its stop (or the end of its page load).
  std::mutex dual_mutex;
  std::optional<ActiveDualRecording> active_dual;
  std::uint64_t dual_starts = 0;  // under dual_mutex
  // The last dual recording stopped because its page went, until a page takes it
  // (take_stopped_recording); under dual_mutex (taken before system_recordings_mutex).
  struct StoppedWithPage {
    std::string mic;
    std::shared_ptr<Completion> stopped;          // its stop has answered: the microphone file is final
    std::shared_ptr<Completion> system_finished;  // its system-audio recorder has ended (null: none ran)
  };
  std::optional<StoppedWithPage> stopped_with_page;
  // The pages whose take_stopped_recording holds that meeting while it waits for the files;
  // stop_recording_of_page marks a page that goes meanwhile. Under dual_mutex.
  struct PendingTake {
    std::string page;
    bool page_gone = false;
  };
  std::vector<std::shared_ptr<PendingTake>> pending_takes;

  // Take on the thread that receives the calls, in arrival order (see the file comment).
  PathTurn take_turn(const std::string& mic_path) { return lanes_->take(mic_path); }

  // Recorders of each system file, oldest first: a new one waits for the one before it to
  // finalize before it creates the file. Returns that earlier recorder's completion, if any.
  std::shared_ptr<Completion> claim_system_file(const std::string& path, std::shared_ptr<Completion> mine);
  // Completions of every recorder that has not ended yet.
  std::vector<std::shared_ptr<Completion>> system_files_in_use();

 private:
  std::shared_ptr<TurnLanes> lanes_;
  std::mutex system_files_mutex_;
  std::unordered_map<std::string, std::vector<std::weak_ptr<Completion>>> system_files_;
};

std::shared_ptr<RecorderState> new_recorder_state();

// Whether a meeting is being recorded: a dual recording, an open microphone file or a
// system-audio recorder that has not been told to stop. Any thread.
bool recording_running(RecorderState& state);

// The note slug of the dual recording last stopped because its page went (its microphone
// file is mic-<slug>.wav), once: later calls answer nothing until another such stop. The one
// call that takes it resumes when that stop has answered (the microphone file final) and the
// system-audio file is final, or after kSystemStopWait, the Stop button's own bound, for a
// system recorder that hangs. `page`: the page load that asks (empty: not known); when it goes
// during that wait, the meeting is put back for the next caller (unless a later stop took the
// slot) and this call answers nothing. Takes the meeting when called: call it on the thread
// that receives the calls and reports gone pages.
rt::Task<std::optional<std::string>> take_stopped_recording(RecorderState& state, const std::string& page = {});

// Microphone files open at once: each holds a descriptor, and a page could otherwise open
// files until the process has none left.
inline constexpr std::size_t kMaxOpenWavWriters = 16;

// Shared operations (no turn handling: callers hold the path's turn).
// "Initialized audio file: <path>" | "Failed to create directory: ..." | "Failed to create WAV writer: ..."
// (past kMaxOpenWavWriters: "Failed to create WAV writer: too many microphone files open (16): finalize one first")
// `page`: the page load that asks (may be empty).
CommandResult open_wav_writer(const std::string& path, RecorderState& state, const std::string& page = {});
// "Audio saved successfully: <path>" | "No active recording found for file: <path>" |
// "Failed to finalize WAV file: ..."
CommandResult close_wav_writer(const std::string& path, RecorderState& state);
// null | "No active recording found for file: <path>" | "Failed to write sample: ..."
CommandResult append_to_writer(const std::string& path, RecorderState& state,
                               const std::vector<std::uint8_t>& audio_data);

// The commands. Each takes its turn for the file, waits for it, runs the shared operation.
// The overloads taking the path text take the turn when called: call them in arrival order.
rt::Task<CommandResult> initialize_audio_file(RecorderState& state, PathTurn turn, std::string page = {});
rt::Task<CommandResult> initialize_audio_file(RecorderState& state, std::string filepath, std::string page = {});
rt::Task<CommandResult> append_audio_data(RecorderState& state, PathTurn turn, std::vector<std::uint8_t> audio_data);
rt::Task<CommandResult> append_audio_data(RecorderState& state, std::string filepath,
                                          std::vector<std::uint8_t> audio_data);
rt::Task<CommandResult> finalize_audio_file(RecorderState& state, PathTurn turn);
rt::Task<CommandResult> finalize_audio_file(RecorderState& state, std::string filepath);

}  // namespace harkwell::recording

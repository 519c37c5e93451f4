// The application's own commands: the table the UI calls by name, the reading of their
// arguments and which thread runs what.
#pragma once

#include "context/app_dirs.h"
#include "platform/desktop/app.h"
#include "platform/desktop/media_server.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace harkwell::shell {

inline constexpr std::array<std::string_view, 21> kCommandNames = {
    "initialize_audio_file", "append_audio_data", "finalize_audio_file", "start_dual_recording",
    "stop_dual_recording",   "transcribe_meeting", "clear_transcriber",  "unzip",
    "llm_initialize",        "llm_chat",           "llm_stop",           "llm_reset",
    "llm_destroy",           "llm_get_stats",      "llm_get_history",    "llm_get_full_history",
    "llm_count_tokens",      "get_recording_url",  "get_recording_peaks", "take_stopped_recording",
    "reset_mic_permission",
};

// Where the commands' files may lie, registered as a state by `configure`. A page names
// these paths, so each is checked as the fs scope checks (made absolute and normal, every
// link resolved): what a command writes or unpacks (recordings, merged audio, transcript,
// temporary folder, archive and target) lies in the local-data folder; what it only reads
// (speech-model folder, denoising model) there or in the resource folder. A refused path
// fails the call with "forbidden path: <path>" before anything is touched.
struct CommandFolders {
  context::AppDirs dirs;
};

// Whether language-model events may still reach the application. A reply streams on
// workers that outlive the application, so the quit hook closes this before the
// application goes; events sent after that reach no one. Any thread.
class LlmEventGate {
 public:
  // Calls fn(app) unless the gate is closed; close() waits for a call in progress.
  template <class F>
  void with_app(desktop::AppHandle* app, F&& fn) {
    std::lock_guard lock(mutex_);
    if (open_) fn(*app);
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
};

// The state the dispatcher finds the gate in (the gate itself is shared with every reply).
struct LlmEvents {
  std::shared_ptr<LlmEventGate> gate = std::make_shared<LlmEventGate>();
};

// The application's command handler, called on the main thread in arrival order. Returns
// false for a name that is not in the table (compared byte for byte); the caller answers
// "Command <name> not found". reset_mic_permission is answered before this returns; every
// other command is started as a task on the runtime that answers through `respond`; its
// paths are checked inside that task (a NUL or too many components fail the call here).
// Needs the states RecorderState, TranscriberState, LlmState and LlmEvents registered with the app.
// append_audio_data may arrive with its body unparsed (Call::json_text).
bool dispatch_command(desktop::AppHandle& app, desktop::Call& call, desktop::Responder& respond);

// Runs on the blocking pool before each path of a call is checked (tests hold a check there,
// as a folder on a slow disk would).
extern std::function<void(const std::string&)> before_path_check_for_tests;

// The server of the notes' recordings for the player (get_recording_url, get_recording_peaks):
// the local-data folder's audio-recordings, within the same scope the commands check.
// Registered as a state by `configure`; ends with the application.
std::shared_ptr<desktop::MediaServer> new_media_server(const context::AppDirs& dirs);

// Allows the microphone for `origin` in the main window's web view; a blank origin means
// the page's address; every trailing "/" is removed. nullopt on success, else the error.
std::optional<std::string> reset_mic_permission(desktop::AppHandle& app, const std::string& origin);

}  // namespace harkwell::shell

#include "src/lib/dispatcher.h"

#include "context/scope.h"
#include "platform/desktop/media_server.h"
#include "platform/desktop/task.h"
#include "platform/io/fd.h"
#include "src/audio/peaks_cache.h"
#include "src/lib/arguments.h"
#include "src/lib/unzip.h"
#include "src/llm_module/llm_state.h"
#include "src/recording/append_arguments.h"
#include "src/recording/dual_recording.h"
#include "src/recording/recorder_state.h"
#include "src/transcription/pipeline.h"
#include "src/transcription/transcriber_state.h"

#include <fcntl.h>

#include <cmath>
#include <mutex>

namespace harkwell::shell {

std::function<void(const std::string&)> before_path_check_for_tests;

using desktop::AppHandle;
using desktop::Call;
using desktop::Json;
using desktop::Reply;
using desktop::Responder;

namespace {

// Language-model events go to every window, while the application is there (see LlmEventGate).
class AppEventSink final : public llm::EventSink {
 public:
  AppEventSink(AppHandle& app, std::shared_ptr<LlmEventGate> gate) : app_(&app), gate_(std::move(gate)) {}
  void emit(std::string_view event, std::string json_payload) override {
    Json payload = Json::parse(json_payload, nullptr, false);
    if (payload.is_discarded()) payload = std::move(json_payload);
    gate_->with_app(app_, [&](AppHandle& app) { app.emit(std::string(event), payload); });
  }

 private:
  AppHandle* app_;
  std::shared_ptr<LlmEventGate> gate_;
};

Reply to_reply(const recording::CommandResult& r) {
  if (!r.ok) return Reply::error(r.error);
  return r.value ? Reply::json(*r.value) : Reply::json(nullptr);
}

// The language-model result holds the answer's JSON text, or the error text.
Reply to_reply(const llm::CommandResult& r) { return r.ok ? Reply::json_text(r.value) : Reply::error(r.value); }

// Coroutines below take everything by value: they outlive the dispatcher's call.
rt::Task<Reply> answer_recording(rt::Task<recording::CommandResult> command) {
  const recording::CommandResult r = co_await std::move(command);
  co_return to_reply(r);
}

rt::Task<Reply> answer_llm(rt::Task<llm::CommandResult> command) {
  const llm::CommandResult r = co_await std::move(command);
  co_return to_reply(r);
}

// The bars a player draws; more than any waveform is wide in pixels.
constexpr std::size_t kWaveformPeaks = 4000;

// Where the players' waveforms are kept, beside the other derived data (none: not kept).
std::filesystem::path peaks_folder(AppHandle& app) {
  if (!app.states().has<CommandFolders>()) return {};
  return app.state<CommandFolders>().dirs.cache / "waveform-peaks";
}

// The merged recording's waveform goes into the cache while the file just written is still in
// memory: the note's player then never reads the whole recording, even from a cold disk.
void keep_waveform(const std::string& path, const std::filesystem::path& folder) {
  if (folder.empty()) return;
  const io::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.fd < 0) return;
  try {
    audio::cached_wav_peaks(file.fd, kWaveformPeaks, folder);
  } catch (const std::exception&) {
    // The player reads it then.
  }
}

rt::Task<Reply> answer_transcription(TranscribeMeetingArgs args, TranscriberState* state, std::filesystem::path peaks) {
  std::string merged = args.audio_output_path;
  std::string json = co_await transcribe_meeting(std::move(args), *state);
  auto keep = [merged = std::move(merged), peaks = std::move(peaks)] { keep_waveform(merged, peaks); };
  co_await rt::spawn_blocking(std::move(keep));
  co_return Reply::json_text(std::move(json));
}

rt::Task<Reply> answer_clear_transcriber(TranscriberState* state) {
  std::string json = co_await clear_transcriber(*state);
  co_return Reply::json_text(std::move(json));
}

rt::Task<Reply> answer_unzip(std::string filename, std::string folder) {
  UnzipOutcome outcome = co_await unzip(std::move(filename), std::move(folder));
  if (!outcome.ok()) co_return Reply::error(outcome.error);
  co_return Reply::json_text(unzip_result_json(*outcome.result));
}

rt::Task<Reply> answer_stopped_recording(rt::Task<std::optional<std::string>> take) {
  auto slug = co_await std::move(take);
  co_return slug ? Reply::json(*slug) : Reply::json(nullptr);
}

struct PathRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const std::vector<std::string> kRecordingScope = {"$APPLOCALDATA/audio-recordings/*.wav"};

desktop::MediaServer& media_server(AppHandle& app) {
  if (!app.states().has<desktop::MediaServer>()) throw PathRefused("the media server is not available");
  return app.state<desktop::MediaServer>();
}

rt::Task<Reply> answer_recording_url(desktop::MediaServer* server, std::string path) {
  auto job = [server, path = std::move(path)] { return server->url_for(path); };
  try {
    std::string url = co_await rt::spawn_blocking(std::move(job));
    co_return Reply::json(std::move(url));
  } catch (const std::exception& e) {
    co_return Reply::error(e.what());
  }
}

rt::Task<Reply> answer_recording_peaks(desktop::MediaServer* server, std::string src, std::filesystem::path cache) {
  auto job = [server, src = std::move(src), cache = std::move(cache)] {
    // Read only through the descriptor the server opened: never a link, never a FIFO.
    const auto file = server->open_recording(src);
    if (!file) throw std::runtime_error("not the address of a recording");
    audio::WavPeaks read = audio::cached_wav_peaks(file->fd, kWaveformPeaks, cache);
    Json peaks = Json::array();
    for (float v : read.peaks) peaks.push_back(std::round(v * 1e4) / 1e4);  // 4 digits are plenty
    return Json{{"duration", read.duration}, {"peaks", std::move(peaks)}};
  };
  try {
    Json answer = co_await rt::spawn_blocking(std::move(job));
    co_return Reply::json(std::move(answer));
  } catch (const std::exception& e) {
    co_return Reply::error(e.what());
  }
}

enum class Use { Write, Read, Recording };

// The paths a call names, each with its use, and the folders they are checked against (none
// when the application registered none: every path is then refused).
struct PathChecks {
  std::optional<context::AppDirs> dirs;
  std::vector<std::pair<std::string, Use>> paths;
};

PathChecks paths_of(const AppHandle& app, std::vector<std::pair<std::string, Use>> paths) {
  PathChecks checks{std::nullopt, std::move(paths)};
  if (app.states().has<CommandFolders>()) checks.dirs = app.state<CommandFolders>().dirs;
  return checks;
}

// Whether the path lies where commands may touch files for that use (arguments refuse NUL
// characters and deep paths before this).
bool path_allowed(const context::AppDirs& dirs, const std::string& path, Use use) {
  static const std::vector<std::string> kWritable = {"$APPLOCALDATA", "$APPLOCALDATA/**"};
  static const std::vector<std::string> kReadable = {"$APPLOCALDATA", "$APPLOCALDATA/**", "$RESOURCE",
                                                     "$RESOURCE/**"};
  const auto& scope = use == Use::Write ? kWritable : use == Use::Read ? kReadable : kRecordingScope;
  return context::path_in_scope(scope, {}, dirs, path);
}

// Resolving a path reads the disk (a folder on a slow mount, a long run of links): it runs on
// the blocking pool, never on the dispatching thread, so no call waits behind another's check.
// A refusal fails the call with "forbidden path: <path>" before `answer` has started.
rt::Task<Reply> after_path_checks(PathChecks checks, rt::Task<Reply> answer) {
  auto job = [checks = std::move(checks)]() -> std::optional<std::string> {
    for (const auto& [path, use] : checks.paths) {
      if (before_path_check_for_tests) before_path_check_for_tests(path);
      if (!checks.dirs || !path_allowed(*checks.dirs, path, use)) return path;
    }
    return std::nullopt;
  };
  const std::optional<std::string> refused = co_await rt::spawn_blocking(std::move(job));
  if (refused) co_return Reply::error("forbidden path: " + *refused);
  co_return co_await std::move(answer);
}

using Starter = rt::Task<Reply> (*)(AppHandle& app, const ArgumentReader& args);

// Each starter reads the arguments in the table's order (a throw is the first argument
// error) and returns the command's task. Recording commands take their file's turn here,
// on the dispatching thread, so calls for one file run in the order they arrived; a task
// whose paths are refused gives its turn back unused.
struct Entry {
  std::string_view name;
  Starter start;
};

recording::RecorderState& recorder(AppHandle& app) { return app.state<recording::RecorderState>(); }
llm::LlmState llm_state(AppHandle& app) { return app.state<llm::LlmState>(); }

const Entry kTable[] = {
    {"initialize_audio_file",
     [](AppHandle& app, const ArgumentReader& a) {
       auto& state = recorder(app);
       std::string path = a.path("filepath");
       PathChecks checks = paths_of(app, {{path, Use::Write}});
       return after_path_checks(std::move(checks), answer_recording(recording::initialize_audio_file(
                                                        state, std::move(path), a.call().page)));
     }},
    {"append_audio_data",
     [](AppHandle& app, const ArgumentReader& a) {
       auto& state = recorder(app);
       std::string path = a.path("filepath");
       std::vector<std::uint8_t> data = a.bytes("audioData");
       PathChecks checks = paths_of(app, {{path, Use::Write}});
       return after_path_checks(std::move(checks),
                                answer_recording(recording::append_audio_data(state, std::move(path), std::move(data))));
     }},
    {"finalize_audio_file",
     [](AppHandle& app, const ArgumentReader& a) {
       auto& state = recorder(app);
       std::string path = a.path("filepath");
       PathChecks checks = paths_of(app, {{path, Use::Write}});
       return after_path_checks(std::move(checks),
                                answer_recording(recording::finalize_audio_file(state, std::move(path))));
     }},
    {"start_dual_recording",
     [](AppHandle& app, const ArgumentReader& a) {
       auto& state = recorder(app);
       std::string mic = a.path("micFilepath");
       std::string sys = a.path("sysFilepath");
       PathChecks checks = paths_of(app, {{mic, Use::Write}, {sys, Use::Write}});
       return after_path_checks(std::move(checks), answer_recording(recording::start_dual_recording(
                                                        state, std::move(mic), std::move(sys), a.call().page)));
     }},
    {"stop_dual_recording",
     [](AppHandle& app, const ArgumentReader& a) {
       auto& state = recorder(app);
       std::string mic = a.path("micFilepath");
       std::string sys = a.path("sysFilepath");
       PathChecks checks = paths_of(app, {{mic, Use::Write}, {sys, Use::Write}});
       return after_path_checks(std::move(checks), answer_recording(recording::stop_dual_recording(
                                                        state, std::move(mic), std::move(sys))));
     }},
    {"transcribe_meeting",
     [](AppHandle& app, const ArgumentReader& a) {
       auto* state = &app.state<TranscriberState>();
       TranscribeMeetingArgs args;
       args.model_path = a.path("modelPath");
       args.denoise_model_path = a.path("denoiseModelPath");
       args.mic_audio_path = a.path("micAudioPath");
       args.system_audio_path = a.path("systemAudioPath");
       args.audio_output_path = a.path("audioOutputPath");
       args.transcription_output_path = a.path("transcriptionOutputPath");
       args.tmp_output_path = a.path("tmpOutputPath");
       PathChecks checks = paths_of(app, {{args.model_path, Use::Read},
                                          {args.denoise_model_path, Use::Read},
                                          {args.mic_audio_path, Use::Write},
                                          {args.system_audio_path, Use::Write},
                                          {args.audio_output_path, Use::Write},
                                          {args.transcription_output_path, Use::Write},
                                          {args.tmp_output_path, Use::Write}});
       return after_path_checks(std::move(checks), answer_transcription(std::move(args), state, peaks_folder(app)));
     }},
    {"clear_transcriber",
     [](AppHandle& app, const ArgumentReader&) { return answer_clear_transcriber(&app.state<TranscriberState>()); }},
    {"unzip",
     [](AppHandle& app, const ArgumentReader& a) {
       std::string filename = a.path("filename");
       std::string folder = a.path("folder");
       PathChecks checks = paths_of(app, {{filename, Use::Write}, {folder, Use::Write}});
       return after_path_checks(std::move(checks), answer_unzip(std::move(filename), std::move(folder)));
     }},
    {"llm_initialize",
     [](AppHandle& app, const ArgumentReader& a) {
       auto state = llm_state(app);
       // The model folder (or its settings file) is read where the other models are.
       std::string dir = a.path("modelDir");
       PathChecks checks = paths_of(app, {{dir, Use::Read}});
       return after_path_checks(std::move(checks), answer_llm(llm::llm_initialize(std::move(state), std::move(dir))));
     }},
    {"llm_chat",
     [](AppHandle& app, const ArgumentReader& a) {
       auto state = llm_state(app);
       auto sink = std::make_shared<AppEventSink>(app, app.state<LlmEvents>().gate);
       return answer_llm(llm::llm_chat(std::move(state), std::move(sink), a.text("message")));
     }},
    {"llm_stop", [](AppHandle& app, const ArgumentReader&) { return answer_llm(llm::llm_stop(llm_state(app))); }},
    {"llm_reset", [](AppHandle& app, const ArgumentReader&) { return answer_llm(llm::llm_reset(llm_state(app))); }},
    {"llm_destroy",
     [](AppHandle& app, const ArgumentReader&) { return answer_llm(llm::llm_destroy(llm_state(app))); }},
    {"llm_get_stats",
     [](AppHandle& app, const ArgumentReader&) { return answer_llm(llm::llm_get_stats(llm_state(app))); }},
    {"llm_get_history",
     [](AppHandle& app, const ArgumentReader&) { return answer_llm(llm::llm_get_history(llm_state(app))); }},
    {"llm_get_full_history",
     [](AppHandle& app, const ArgumentReader&) { return answer_llm(llm::llm_get_full_history(llm_state(app))); }},
    {"llm_count_tokens",
     [](AppHandle& app, const ArgumentReader& a) {
       auto state = llm_state(app);
       return answer_llm(llm::llm_count_tokens(std::move(state), a.texts("texts")));
     }},
    // The player's source: the note's recording through the media server, and its waveform.
    {"get_recording_url",
     [](AppHandle& app, const ArgumentReader& a) {
       std::string path = a.path("filepath");
       PathChecks checks = paths_of(app, {{path, Use::Recording}});
       return after_path_checks(std::move(checks), answer_recording_url(&media_server(app), std::move(path)));
     }},
    {"get_recording_peaks",
     [](AppHandle& app, const ArgumentReader& a) {
       // Kept beside the other derived data: opening a note does not read its whole recording.
       return answer_recording_peaks(&media_server(app), a.text("src"), peaks_folder(app));
     }},
    // The meeting whose recording stopped when its page went, for the next page to tell of.
    {"take_stopped_recording",
     [](AppHandle& app, const ArgumentReader& a) {
       // Taken here, on the thread that reports gone pages: a page that goes during the wait
       // leaves the meeting for the next one.
       return answer_stopped_recording(recording::take_stopped_recording(recorder(app), a.call().page));
     }},
};

// The result slot shared by the command and the web-view step.
struct PermissionSlot {
  std::mutex mutex;
  std::optional<std::string> error;
};

void set_webview_mic_permission(desktop::Window& window, desktop::PermissionStore& store, std::string origin,
                                const std::shared_ptr<PermissionSlot>& slot) {
  const std::string source = window.url();  // read whether or not an origin was given
  std::string chosen = trim_white_space(origin).empty() ? source : origin;
  while (!chosen.empty() && chosen.back() == '/') chosen.pop_back();
  store.allow_microphone(chosen);
  std::lock_guard lock(slot->mutex);
  slot->error.reset();
}

}  // namespace

std::shared_ptr<desktop::MediaServer> new_media_server(const context::AppDirs& dirs) {
  return std::make_shared<desktop::MediaServer>(dirs.local_data / "audio-recordings",
                                                [dirs](const std::filesystem::path& path) {
                                                  return context::path_in_scope(kRecordingScope, {}, dirs, path);
                                                });
}

std::optional<std::string> reset_mic_permission(AppHandle& app, const std::string& origin) {
  desktop::Window* window = app.window("main");
  if (!window) return std::string("webview window 'main' not found");
  auto slot = std::make_shared<PermissionSlot>();
  set_webview_mic_permission(*window, app.permissions(), origin, slot);
  std::lock_guard lock(slot->mutex);
  return slot->error;
}

bool dispatch_command(AppHandle& app, Call& call, Responder& respond) {
  const ArgumentReader args(call);
  if (call.command == "reset_mic_permission") {
    try {
      const std::string origin = args.text("origin");
      auto error = reset_mic_permission(app, origin);
      respond(error ? Reply::error(*error) : Reply::json(nullptr));
    } catch (const ArgumentError& e) {
      respond(Reply::error(e.what()));
    }
    return true;
  }
  if (call.command == "append_audio_data" && !call.json_text.empty()) {
    // Many calls a second with thousands of numbers: the plain form is read directly.
    if (auto fast = recording::read_append_arguments_fast(call.json_text)) {
      if (auto why = path_refusal(fast->filepath)) {
        respond(Reply::error("invalid args `filepath` for command `append_audio_data`: " + *why));
        return true;
      }
      auto& state = app.state<recording::RecorderState>();
      PathChecks checks = paths_of(app, {{fast->filepath, Use::Write}});
      desktop::respond_with_task(
          respond, after_path_checks(std::move(checks),
                                     answer_recording(recording::append_audio_data(state, std::move(fast->filepath),
                                                                                   std::move(fast->audio_data)))));
      return true;
    }
    std::string why;
    auto args = desktop::parse_page_json(call.json_text, &why);
    call.json_text.clear();
    if (!args) {
      respond(Reply::error("invalid args for command " + call.command + ": the body is " + why));
      return true;
    }
    call.args = std::move(*args);
  }
  for (const Entry& entry : kTable) {
    if (entry.name != call.command) continue;
    try {
      desktop::respond_with_task(respond, entry.start(app, args));
    } catch (const ArgumentError& e) {
      respond(Reply::error(e.what()));
    } catch (const PathRefused& e) {
      respond(Reply::error(e.what()));
    }
    return true;
  }
  return false;
}

}  // namespace harkwell::shell

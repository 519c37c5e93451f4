// The application shell in-process: the command table's argument errors and names, each
// command reaching its subsystem, the microphone permission, deep links, the window
// handlers, the services' registration order and the engine's environment.
#include "src/lib/arguments.h"
#include "src/lib/command_line.h"
#include "src/lib/dispatcher.h"
#include "src/lib/engine_environment.h"
#include "src/lib/shell.h"
#include "src/audio/wav_writer.h"
#include "platform/desktop/tray_host.h"
#include "src/llm_module/llm_state.h"
#include "src/recording/recorder_state.h"
#include "src/transcription/transcriber_state.h"
#include "tests/llm/fake_llm.h"
#include "tests/support/fake_app.h"
#include "tests/support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

namespace harkwell::context {
const UiFileTable& sample_ui_files();  // tests/context/ui_sample, compiled in
}

namespace harkwell::shell::testing {
namespace {

namespace fs = std::filesystem;
using desktop::Reply;
using test_support::FakeApp;
using test_support::FakeWindow;
using desktop::Json;
using test_support::Pending;
using harkwell::testing::FakeLlm;
using ::testing::HasSubstr;

fs::path fixtures() { return std::getenv("HARKWELL_FIXTURES"); }

using harkwell::test_support::read_file;

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("harkwell-shell-" + std::to_string(rd()));
    fs::create_directories(dir);
    context::AppDirs dirs{dir / "config", dir / "config", dir / "local", dir / "cache", dir / "local" / "logs", dir};
    ctx = std::make_shared<const context::ApplicationContext>(
        context::build_app_context(settings(), dirs, context::embedded_ui_files()));
    configure(builder, ctx);
    app = std::make_unique<FakeApp>(builder);
    router = std::make_unique<desktop::Router>(*app, builder);
    app->add_window("main", "app://localhost/");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  virtual context::Settings settings() const { return {}; }

  // Routes one call as a page's call arrives (from page load `page`) and returns the pending answer.
  Pending start(const std::string& command, Json args, std::optional<std::string> raw = std::nullopt,
                std::string page = {}) {
    Pending p;
    desktop::Call call;
    call.command = command;
    call.args = raw ? Json(nullptr) : std::move(args);
    call.raw_body = std::move(raw);
    call.window_label = "main";
    call.page = std::move(page);
    router->route(std::move(call), p.responder);
    return p;
  }
  // A call whose JSON body arrives unparsed, as the transports hand over append_audio_data.
  Pending start_text(const std::string& command, std::string body) {
    Pending p;
    desktop::Call call;
    call.command = command;
    call.args = nullptr;
    call.json_text = std::move(body);
    router->route(std::move(call), p.responder);
    return p;
  }
  Reply call(const std::string& command, Json args = Json::object()) { return start(command, std::move(args)).future.get(); }

  // Every command with a path argument, each with paths that would name a recording's files.
  std::vector<std::pair<std::string, Json>> path_commands() const {
    const std::string rec = (data() / "audio-recordings").string();
    const Json transcription = {
        {"modelPath", (data() / "models/parakeet").string()}, {"denoiseModelPath", (dir / "assets/deepfilternet.onnx").string()},
        {"micAudioPath", rec + "/mic-n.wav"},                 {"systemAudioPath", rec + "/sys-n.wav"},
        {"audioOutputPath", rec + "/n.wav"},                  {"transcriptionOutputPath", (data() / "transcriptions/n.json").string()},
        {"tmpOutputPath", rec}};
    const Json dual = {{"micFilepath", rec + "/mic-n.wav"}, {"sysFilepath", rec + "/sys-n.wav"}};
    return {
        {"initialize_audio_file", {{"filepath", rec + "/mic-n.wav"}}},
        {"append_audio_data", {{"filepath", rec + "/mic-n.wav"}, {"audioData", {0, 0, 0, 0}}}},
        {"finalize_audio_file", {{"filepath", rec + "/mic-n.wav"}}},
        {"start_dual_recording", dual},
        {"stop_dual_recording", dual},
        {"transcribe_meeting", transcription},
        {"unzip", {{"filename", (data() / "models/parakeet.zip").string()}, {"folder", (data() / "models/p").string()}}},
        {"llm_initialize", {{"modelDir", (data() / "models/qwen").string()}}},
        {"get_recording_url", {{"filepath", rec + "/" + std::string(64, 'a') + ".wav"}}},
    };
  }
  // Calls `check(command, key, args)` for each path argument of each command, traced.
  template <typename Check>
  void for_each_path_argument(Check check) const {
    for (const auto& [command, args] : path_commands()) {
      for (const auto& [key, value] : args.items()) {
        if (!value.is_string()) continue;
        SCOPED_TRACE(command + " " + key);
        check(command, key, args);
      }
    }
  }
  static std::string error_of(const Reply& r) { return r.ok() ? "<ok: " + r.json_body() + ">" : r.data; }
  // A text answer's text.
  static std::string text_of(const Reply& r) {
    if (!r.ok()) return "<error: " + r.data + ">";
    const Json v = Json::parse(r.json_body());
    return v.is_string() ? v.get<std::string>() : "<not text: " + r.json_body() + ">";
  }

  // The application's data folder (local data) in this context.
  fs::path data() const { return dir / "local"; }

  fs::path dir;
  std::shared_ptr<const context::ApplicationContext> ctx;
  desktop::Builder builder;
  std::unique_ptr<FakeApp> app;
  std::unique_ptr<desktop::Router> router;
};

TEST_F(Shell, ArgumentErrorsAndUnknownNames) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const auto arg_error = [](const std::string& key, const std::string& command, const std::string& reason) {
    return "invalid args `" + key + "` for command `" + command + "`: " + reason;
  };
  const std::vector<Case> cases = {
      {"hide_notification", Json::object(), "Command hide_notification not found"},
      {"Unzip", {{"filename", "a"}, {"folder", "b"}}, "Command Unzip not found"},
      {"unzip ", {{"filename", "a"}, {"folder", "b"}}, "Command unzip  not found"},
      {"", Json::object(), "Command  not found"},
      {"unzip", {{"filename", (dir / "absent.zip").string()}},
       arg_error("folder", "unzip", "command unzip missing required key folder")},
      {"transcribe_meeting", {{"denoiseModelPath", "x"}},
       arg_error("modelPath", "transcribe_meeting", "command transcribe_meeting missing required key modelPath")},
      {"reset_mic_permission", {{"origin", 5}},
       arg_error("origin", "reset_mic_permission", "invalid type: integer `5`, expected a string")},
      {"initialize_audio_file", {{"filepath", nullptr}},
       arg_error("filepath", "initialize_audio_file", "invalid type: null, expected a string")},
      {"llm_initialize", {{"modelDir", true}},
       arg_error("modelDir", "llm_initialize", "invalid type: boolean `true`, expected a string")},
      {"llm_chat", {{"message", Json::array({1})}},
       arg_error("message", "llm_chat", "invalid type: sequence, expected a string")},
      {"finalize_audio_file", {{"filepath", {{"a", 1}}}},
       arg_error("filepath", "finalize_audio_file", "invalid type: map, expected a string")},
      {"start_dual_recording", {{"micFilepath", "m.wav"}},
       arg_error("sysFilepath", "start_dual_recording", "command start_dual_recording missing required key sysFilepath")},
      {"stop_dual_recording", Json::array({"m.wav", "s.wav"}),
       arg_error("micFilepath", "stop_dual_recording", "command stop_dual_recording missing required key micFilepath")},
      {"append_audio_data", {{"filepath", "m.wav"}, {"audioData", {1, 256}}},
       arg_error("audioData", "append_audio_data", "invalid value: integer `256`, expected u8")},
      {"append_audio_data", {{"filepath", "m.wav"}, {"audioData", {-1}}},
       arg_error("audioData", "append_audio_data", "invalid value: integer `-1`, expected u8")},
      {"append_audio_data", {{"filepath", "m.wav"}, {"audioData", {1.5}}},
       arg_error("audioData", "append_audio_data", "invalid type: floating point `1.5`, expected u8")},
      {"append_audio_data", {{"filepath", "m.wav"}, {"audioData", {"7"}}},
       arg_error("audioData", "append_audio_data", "invalid type: string \"7\", expected u8")},
      {"append_audio_data", {{"filepath", "m.wav"}, {"audioData", "a\"b\n"}},
       arg_error("audioData", "append_audio_data", "invalid type: string \"a\\\"b\\n\", expected a sequence")},
      {"append_audio_data", {{"audioData", {1}}},
       arg_error("filepath", "append_audio_data", "command append_audio_data missing required key filepath")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(error_of(call(c.command, c.args)), c.error);
  }
  // A bytes payload in place of the argument object.
  EXPECT_EQ(error_of(start("finalize_audio_file", nullptr, std::string("\x01\x02", 2)).future.get()),
            arg_error("filepath", "finalize_audio_file",
                      "command finalize_audio_file expected a value for key filepath but the IPC call used a bytes "
                      "payload"));
  // Nothing of a refused call happened.
  EXPECT_FALSE(fs::exists("m.wav"));
}

TEST(ShellArguments, NumbersAreWrittenAsTheReaderWritesThem) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},        {1.5, "1.5"},       {-2.25, "-2.25"},   {0.001, "0.001"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"}, {1.5e-7, "1.5e-7"}, {123456.0, "123456.0"},
      {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.2345e30, "1.2345e30"}, {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_double(value), text) << value;
  EXPECT_EQ(describe_unexpected(Json::parse("18446744073709551615")), "integer `18446744073709551615`");
  EXPECT_EQ(describe_unexpected(Json(std::string("tab\there\x01"))), "string \"tab\\there\\u{1}\"");
}

TEST_F(Shell, MicrophoneFileCommandsWriteAppendsInArrivalOrder) {
  const std::string path = (data() / "rec" / "mic.wav").string();
  EXPECT_EQ(text_of(call("initialize_audio_file", {{"filepath", path}})), "Initialized audio file: " + path);
  // Many appends dispatched back to back, none awaited before the next: each carries its
  // index as a float sample, so the file shows their order.
  std::vector<Pending> appends;
  for (int i = 0; i < 200; ++i) {
    const float sample = static_cast<float>(i) / 1000.0f;
    std::uint8_t bytes[4];
    std::memcpy(bytes, &sample, 4);
    appends.push_back(start("append_audio_data",
                            {{"filepath", path}, {"audioData", {bytes[0], bytes[1], bytes[2], bytes[3]}}}));
  }
  // The transports' unparsed form: the plain text, one with an escape in the path (the
  // general reader's case), both in order with the rest; faults answer as usual.
  std::string escaped;  // "\/" in place of every "/"
  for (char c : Json(path).dump()) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
  appends.push_back(start_text("append_audio_data", "{\"filepath\":" + Json(path).dump() +
                                                        ",\"audioData\":[0,0,122,67]}"));  // 250.0
  appends.push_back(start_text("append_audio_data", "{\"filepath\": " + escaped + ", \"audioData\": [0,0,250,67]}"));
  EXPECT_EQ(error_of(start_text("append_audio_data", "{\"filepath\":\"x\",\"audioData\":[256]}").future.get()),
            "invalid args `audioData` for command `append_audio_data`: invalid value: integer `256`, expected u8");
  EXPECT_EQ(error_of(start_text("append_audio_data", "{\"filepath\":").future.get()),
            "invalid args for command append_audio_data: the body is not JSON");
  for (auto& a : appends) EXPECT_EQ(a.future.get().json_body(), "null");
  EXPECT_EQ(text_of(call("finalize_audio_file", {{"filepath", path}})), "Audio saved successfully: " + path);
  EXPECT_EQ(error_of(call("finalize_audio_file", {{"filepath", path}})), "No active recording found for file: " + path);

  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 68u + 202u * 4u);
  for (int i = 0; i < 200; ++i) {
    float sample;
    std::memcpy(&sample, bytes.data() + 68 + 4 * i, 4);
    ASSERT_EQ(sample, static_cast<float>(i) / 1000.0f) << "sample " << i;
  }
  float tail[2];
  std::memcpy(tail, bytes.data() + 68 + 800, 8);
  EXPECT_EQ(tail[0], 250.0f);
  EXPECT_EQ(tail[1], 500.0f);
}

TEST_F(Shell, DualRecordingStartsAndStopsThroughTheTable) {
  const std::string mic = (data() / "m" / "mic.wav").string(), sys = (data() / "s" / "sys.wav").string();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  const Reply started = call("start_dual_recording", {{"micFilepath", mic}, {"sysFilepath", sys}});
  const Reply stopped = call("stop_dual_recording", {{"micFilepath", mic}, {"sysFilepath", sys}});
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();  // without a sound server the capture reports its error there
  EXPECT_EQ(text_of(started), "Dual recording started - Mic file: " + mic + ", System file: " + sys);
  EXPECT_EQ(text_of(stopped), "Dual recording stopped - Mic file: " + mic + ", System file: " + sys);
  EXPECT_EQ(read_file(mic).size(), 68u);  // finalized, no samples
  const std::string system = read_file(sys);
  ASSERT_GE(system.size(), 68u);  // the stop waited for the system file to be finalized
  std::uint32_t data_size;
  std::memcpy(&data_size, system.data() + 64, 4);
  EXPECT_EQ(data_size, system.size() - 68);
}

TEST_F(Shell, ARecordingEndsWithThePageLoadThatStartedItAndOnlyOneRuns) {
  const std::string mic = (data() / "m" / "mic.wav").string(), sys = (data() / "s" / "sys.wav").string();
  const std::string mic2 = (data() / "m" / "mic2.wav").string(), sys2 = (data() / "s" / "sys2.wav").string();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto start_from = [&](const std::string& page, const std::string& m, const std::string& s) {
    Pending p;
    desktop::Call call;
    call.command = "start_dual_recording";
    call.args = {{"micFilepath", m}, {"sysFilepath", s}};
    call.window_label = "main";
    call.page = page;
    router->route(std::move(call), p.responder);
    return p.future.get();
  };
  const Reply started = start_from("load-1", mic, sys);
  const Reply refused = start_from("load-2", mic2, sys2);
  ASSERT_TRUE(builder.page_gone_handler_);
  builder.page_gone_handler_(*app, "load-2");  // not the recording's page: nothing happens
  builder.page_gone_handler_(*app, "load-1");
  // The stop runs as a task of its own: wait until both files have their sizes.
  auto finalized = [](const std::string& bytes) {
    std::uint32_t riff = 0;
    if (bytes.size() >= 8) std::memcpy(&riff, bytes.data() + 4, 4);
    return bytes.size() >= 68 && riff == bytes.size() - 8;
  };
  std::string bytes;
  for (int i = 0; i < 1000 && !(finalized(bytes = read_file(mic)) && finalized(read_file(sys))); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Reply restarted = start_from("load-3", mic2, sys2);
  const Reply stopped = call("stop_dual_recording", {{"micFilepath", mic2}, {"sysFilepath", sys2}});
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(text_of(started), "Dual recording started - Mic file: " + mic + ", System file: " + sys);
  EXPECT_EQ(error_of(refused), "Another recording is in progress - Mic file: " + mic + ", System file: " + sys);
  EXPECT_EQ(bytes.size(), 68u);
  EXPECT_EQ(text_of(restarted), "Dual recording started - Mic file: " + mic2 + ", System file: " + sys2);
  EXPECT_EQ(text_of(stopped), "Dual recording stopped - Mic file: " + mic2 + ", System file: " + sys2);
  const std::string system = read_file(sys);
  ASSERT_GE(system.size(), 68u);
  std::uint32_t data_size;
  std::memcpy(&data_size, system.data() + 64, 4);
  EXPECT_EQ(data_size, system.size() - 68);
}

// A meeting stopped with its page is told through the table only to a page still there: the
// asking page's going while the stop finalizes the files leaves it for the next page.
TEST_F(Shell, AStoppedMeetingIsToldOnlyToAPageThatIsStillThere) {
  auto& state = app->state<recording::RecorderState>();
  auto stopping = std::make_shared<recording::Completion>();
  state.stopped_with_page =
      recording::RecorderState::StoppedWithPage{(data() / "audio-recordings" / "mic-n.wav").string(), stopping, nullptr};
  Pending gone = start("take_stopped_recording", Json::object(), std::nullopt, "load-2");
  builder.page_gone_handler_(*app, "load-2");
  stopping->complete();
  EXPECT_EQ(text_of(gone.future.get()), "<not text: null>");
  EXPECT_EQ(text_of(start("take_stopped_recording", Json::object(), std::nullopt, "load-3").future.get()), "n");
}

TEST_F(Shell, QuittingWhileAReplyStreamsStopsItsEventsBeforeTheApplicationGoes) {
  // The reply's second piece waits until the application has quit.
  std::promise<void> quit_done;
  std::shared_future<void> quit_seen = quit_done.get_future().share();
  auto* fake = new FakeLlm({"one", "two", "three"});
  fake->on_generate = [quit_seen](int call) {
    if (call == 2) quit_seen.wait();
  };
  auto state = app->state<llm::LlmState>();
  rt::Runtime::global().block_on([](llm::LlmState s, FakeLlm* f) -> rt::Task<void> {
    (co_await s.model->lock())->emplace(f->model());
  }(state, fake));

  Pending chat = start("llm_chat", {{"message", "hello"}});
  std::vector<FakeApp::Emitted> before;
  for (int i = 0; i < 1000 && before.empty(); ++i) {
    before = app->take_events();
    if (before.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(before.size(), 1u) << "the first piece reaches the windows while the application runs";
  EXPECT_EQ(before[0].event, "llm-chunk");

  ASSERT_TRUE(builder.quit_hook_);
  builder.quit_hook_();
  quit_done.set_value();
  const Reply answer = chat.future.get();
  EXPECT_TRUE(answer.ok()) << answer.data;
  EXPECT_TRUE(app->take_events().empty()) << "no event may reach an application that has quit";
}

TEST_F(Shell, UnzipAnswersItsRecordInOrderAndExtracts) {
  const fs::path zip = data() / "model.zip";
  fs::create_directories(data());
  const std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                             "z.writestr('model/a.txt','alpha')\nz.writestr('model/b.txt','beta'*100)\nz.close()\n";
  std::ofstream(dir / "mk.py") << script;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (dir / "mk.py").string() + " " + zip.string()).c_str()), 0);
  const Reply r = call("unzip", {{"filename", zip.string()}, {"folder", (data() / "out").string()}});
  ASSERT_TRUE(r.ok()) << r.data;
  EXPECT_EQ(r.json_body(), R"({"success":true,"message":"Successfully extracted 2 files","files_extracted":2})");
  EXPECT_EQ(read_file(data() / "out" / "model" / "a.txt"), "alpha");
  EXPECT_EQ(read_file(data() / "out" / "model" / "b.txt").size(), 400u);
  EXPECT_THAT(error_of(call("unzip", {{"filename", (data() / "absent.zip").string()}, {"folder", (data() / "o2").string()}})),
              "Failed to open zip file: No such file or directory");
}

// A page names every path these commands touch: what they write or unpack must lie in the
// data folder, what they only read there or among the resources; "..", links and other
// folders do not get out. The paths the UI builds all pass.
TEST_F(Shell, CommandPathsStayInTheApplicationsFolders) {
  const fs::path outside = fs::temp_directory_path() / (dir.filename().string() + "-outside");
  fs::create_directories(outside);
  fs::create_directories(data() / "audio-recordings");
  fs::create_directory_symlink(outside, data() / "link");
  const std::string hex_link = std::string(64, 'b') + ".wav";  // a recording's name, resolving outside
  fs::create_symlink(outside, data() / "audio-recordings" / hex_link);
  const std::string rec = (data() / "audio-recordings").string();
  const std::string out_wav = (outside / "x.wav").string();
  const std::string climbing = rec + "/../../../" + dir.filename().string() + "-outside/x.wav";
  const std::string linked = (data() / "link" / "x.wav").string();
  const std::string resource_wav = (dir / "x.wav").string();  // the resource folder is dir
  const Json ui_transcription = {
      {"modelPath", (data() / "models/parakeet").string()}, {"denoiseModelPath", (dir / "assets/deepfilternet.onnx").string()},
      {"micAudioPath", rec + "/mic-n.wav"},                 {"systemAudioPath", rec + "/sys-n.wav"},
      {"audioOutputPath", rec + "/n.wav"},                  {"transcriptionOutputPath", (data() / "transcriptions/n.json").string()},
      {"tmpOutputPath", rec}};
  auto transcription = [&](const char* key, const std::string& path) {
    Json args = ui_transcription;
    args[key] = path;
    return args;
  };
  struct Case {
    std::string command;
    Json args;
    std::string refused;  // the path named in the refusal; empty: the path check passes
  };
  const std::vector<Case> cases = {
      {"initialize_audio_file", {{"filepath", out_wav}}, out_wav},
      {"initialize_audio_file", {{"filepath", climbing}}, climbing},
      {"initialize_audio_file", {{"filepath", linked}}, linked},
      {"initialize_audio_file", {{"filepath", resource_wav}}, resource_wav},
      {"initialize_audio_file", {{"filepath", "mic.wav"}}, "mic.wav"},
      {"append_audio_data", {{"filepath", out_wav}, {"audioData", {0, 0, 0, 0}}}, out_wav},
      {"finalize_audio_file", {{"filepath", linked}}, linked},
      {"start_dual_recording", {{"micFilepath", out_wav}, {"sysFilepath", rec + "/sys-n.wav"}}, out_wav},
      {"start_dual_recording", {{"micFilepath", rec + "/mic-n.wav"}, {"sysFilepath", climbing}}, climbing},
      {"stop_dual_recording", {{"micFilepath", rec + "/mic-n.wav"}, {"sysFilepath", linked}}, linked},
      {"transcribe_meeting", transcription("modelPath", outside.string()), outside.string()},
      {"transcribe_meeting", transcription("denoiseModelPath", (outside / "d.onnx").string()), (outside / "d.onnx").string()},
      {"transcribe_meeting", transcription("micAudioPath", linked), linked},
      {"transcribe_meeting", transcription("systemAudioPath", out_wav), out_wav},
      {"transcribe_meeting", transcription("audioOutputPath", resource_wav), resource_wav},
      {"transcribe_meeting", transcription("transcriptionOutputPath", climbing), climbing},
      {"transcribe_meeting", transcription("tmpOutputPath", outside.string()), outside.string()},
      {"unzip", {{"filename", (outside / "m.zip").string()}, {"folder", (data() / "models/.parakeet.partial").string()}},
       (outside / "m.zip").string()},
      {"unzip", {{"filename", (data() / "models/parakeet.zip").string()}, {"folder", (data() / "link/m").string()}},
       (data() / "link/m").string()},
      {"llm_initialize", {{"modelDir", outside.string()}}, outside.string()},
      {"llm_initialize", {{"modelDir", (data() / "link/qwen/config.json").string()}}, (data() / "link/qwen/config.json").string()},
      {"llm_initialize", {{"modelDir", "models/qwen"}}, "models/qwen"},
      // The player's recordings: WAV files directly in the recordings folder.
      {"get_recording_url", {{"filepath", out_wav}}, out_wav},
      {"get_recording_url", {{"filepath", climbing}}, climbing},
      {"get_recording_url", {{"filepath", linked}}, linked},
      {"get_recording_url", {{"filepath", rec + "/" + hex_link}}, rec + "/" + hex_link},
      {"get_recording_url", {{"filepath", rec + "/sub/n.wav"}}, rec + "/sub/n.wav"},
      {"get_recording_url", {{"filepath", rec + "/n.json"}}, rec + "/n.json"},
      {"get_recording_url", {{"filepath", "audio-recordings/n.wav"}}, "audio-recordings/n.wav"},
      // The UI's own paths.
      {"llm_initialize", {{"modelDir", (data() / "models/qwen").string()}}, ""},
      {"llm_initialize", {{"modelDir", (dir / "models/qwen").string()}}, ""},  // resources: read
      {"transcribe_meeting", ui_transcription, ""},
      {"transcribe_meeting", transcription("modelPath", (dir / "models/parakeet").string()), ""},  // resources: read
      {"unzip", {{"filename", (data() / "models/parakeet.zip").string()}, {"folder", (data() / "models/.parakeet.partial").string()}}, ""},
      {"stop_dual_recording", {{"micFilepath", rec + "/mic-n.wav"}, {"sysFilepath", rec + "/sys-n.wav"}}, ""},
      {"get_recording_url", {{"filepath", rec + "/" + std::string(64, 'a') + ".wav"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    ::testing::internal::CaptureStdout();
    const std::string error = error_of(call(c.command, c.args));
    ::testing::internal::GetCapturedStdout();
    if (c.refused.empty()) {
      EXPECT_THAT(error, ::testing::Not(::testing::StartsWith("forbidden path")));
    } else {
      EXPECT_EQ(error, "forbidden path: " + c.refused);
    }
  }
  // The transports' unparsed append is checked alike.
  EXPECT_EQ(error_of(start_text("append_audio_data", "{\"filepath\":" + Json(out_wav).dump() +
                                                         ",\"audioData\":[0,0,0,0]}").future.get()),
            "forbidden path: " + out_wav);
  // Nothing was written outside.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(resource_wav));
  fs::remove_all(outside);
}

// The waveform of a recording is read only from a regular file in the recordings folder: a
// FIFO named like a recording is refused at once (it held a thread for ever), a link is not
// followed.
TEST_F(Shell, RecordingPeaksComeOnlyFromARegularFile) {
  const fs::path rec = data() / "audio-recordings";
  fs::create_directories(rec);
  const fs::path plain = rec / (std::string(64, 'a') + ".wav");
  {
    auto w = audio::WavWriter::create(plain, 48000, 1);
    const std::vector<float> half(4800, 0.5f);
    w.write(half);
    w.finalize();
  }
  const fs::path fifo = rec / (std::string(64, 'b') + ".wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path outside = dir / "outside.wav";
  fs::copy_file(plain, outside);
  const fs::path link = rec / (std::string(64, 'c') + ".wav");
  const std::string base = text_of(call("get_recording_url", {{"filepath", plain.string()}}));
  auto src = [&](const fs::path& p) { return base.substr(0, base.size() - 68) + p.filename().string(); };
  fs::create_symlink(outside, link);
  const std::pair<fs::path, std::string> cases[] = {
      {plain, "<ok>"},
      {fifo, "not the address of a recording"},
      {link, "not the address of a recording"},
  };
  for (const auto& [file, expected] : cases) {
    SCOPED_TRACE(file.filename().string());
    Pending p = start("get_recording_peaks", {{"src", src(file)}});
    if (p.future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the call waits on the FIFO";
      ::close(::open(fifo.c_str(), O_WRONLY));  // lets the reader go
    }
    const Reply r = p.future.get();
    if (expected == "<ok>") {
      ASSERT_TRUE(r.ok()) << r.data;
      EXPECT_EQ(Json::parse(r.json_body())["peaks"][0], 0.5);
    } else {
      EXPECT_EQ(error_of(r), expected);
    }
  }
  // The regular file's peaks are kept beside the other derived data, and only they.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache" / "waveform-peaks"), fs::directory_iterator()), 1);
}

// A NUL ends a path for the system: "outside/victim.txt\0/../../<data>/t.json" would pass a
// check of the whole text and then open the file outside. Every path argument of every
// command refuses it before anything runs.
TEST_F(Shell, ANulInAnyPathArgumentIsRefused) {
  const fs::path outside = fs::temp_directory_path() / (dir.filename().string() + "-outside");
  fs::create_directories(outside);
  { std::ofstream(outside / "victim.txt") << "keep"; }
  const std::string folds_back =
      (outside / "victim.txt").string() + std::string(1, '\0') + "/../../" + dir.filename().string() + "/local/t.json";
  for_each_path_argument([&](const std::string& command, const std::string& key, Json hostile) {
    hostile[key] = folds_back;
    EXPECT_EQ(error_of(call(command, hostile)),
              "invalid args `" + key + "` for command `" + command + "`: the path holds a NUL character");
  });
  // The transports' unparsed append takes the same road.
  EXPECT_EQ(error_of(start_text("append_audio_data", "{\"filepath\":" + Json(folds_back).dump() +
                                                         ",\"audioData\":[0,0,0,0]}").future.get()),
            "invalid args `filepath` for command `append_audio_data`: the path holds a NUL character");
  EXPECT_EQ(read_file(outside / "victim.txt"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(data() / "t.json"));
  fs::remove_all(outside);
}

// Every ".." of a path costs its resolution a step: a path deeper than the file services
// take is refused as an argument, before its folders are looked at.
TEST_F(Shell, PathsDeeperThanTheFileServicesTakeAreRefusedAsArguments) {
  const std::string rec = (data() / "audio-recordings").string();
  fs::create_directories(rec);
  std::string deep = rec;
  for (int i = 0; i < 8000; ++i) deep += "/a/..";
  deep += "/" + std::string(64, 'a') + ".wav";  // 16,006 components, naming a recording
  std::string at_cap = "/";  // the root and 255 names: as deep as a path may be
  for (int i = 0; i < 255; ++i) at_cap += "d/";
  for_each_path_argument([&](const std::string& command, const std::string& key, Json hostile) {
    hostile[key] = deep;
    EXPECT_EQ(error_of(call(command, hostile)),
              "invalid args `" + key + "` for command `" + command + "`: the path has more than 256 components");
    hostile[key] = at_cap;  // within the cap: refused for where it lies
    EXPECT_EQ(error_of(call(command, hostile)), "forbidden path: " + at_cap);
  });
  EXPECT_EQ(error_of(start_text("append_audio_data", "{\"filepath\":" + Json(deep).dump() +
                                                         ",\"audioData\":[0,0,0,0]}").future.get()),
            "invalid args `filepath` for command `append_audio_data`: the path has more than 256 components");
}

// A path check looks at the disk, which may be slow to answer: meanwhile the page's other
// calls, and its other path checks, are answered.
TEST_F(Shell, OtherCallsAreAnsweredWhileAPathIsChecked) {
  const std::string rec = (data() / "audio-recordings").string();
  fs::create_directories(rec);
  const std::string held = rec + "/" + std::string(64, 'a') + ".wav";
  const std::string other = rec + "/" + std::string(64, 'b') + ".wav";
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> held_to_the_end{false};  // the guard ran out: the check held the caller
  before_path_check_for_tests = [&, once = std::make_shared<std::once_flag>()](const std::string& path) {
    if (path != held) return;
    std::call_once(*once, [&] { entered.set_value(); });
    // A hang guard only: the test releases it once the other calls are answered.
    if (released.wait_for(std::chrono::seconds(60)) != std::future_status::ready) held_to_the_end = true;
  };
  Pending slow = start("get_recording_url", {{"filepath", held}});
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Reply history = call("llm_get_history");
  const Reply url = call("get_recording_url", {{"filepath", other}});
  const Reply mic = call("initialize_audio_file", {{"filepath", rec + "/mic-n.wav"}});
  EXPECT_EQ(slow.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "answered before its check";
  release.set_value();
  EXPECT_TRUE(slow.future.get().ok());
  before_path_check_for_tests = nullptr;
  EXPECT_FALSE(held_to_the_end) << "the other calls waited for the check";
  EXPECT_TRUE(history.ok()) << history.data;
  EXPECT_TRUE(url.ok()) << url.data;
  EXPECT_EQ(text_of(mic), "Initialized audio file: " + rec + "/mic-n.wav");
  EXPECT_TRUE(call("finalize_audio_file", {{"filepath", rec + "/mic-n.wav"}}).ok());
}

TEST_F(Shell, LanguageModelCommandsStreamEventsToEveryWindow) {
  const fs::path fixture = fixtures() / "llm" / "qwen";
  if (!fs::exists(fixture / "config.json")) GTEST_SKIP() << "no language-model fixture at " << fixture;
  // Models are read from the data or resource folder only: a copy in the data folder.
  const fs::path model = data() / "models" / "qwen";
  fs::create_directories(model);
  fs::copy(fixture, model, fs::copy_options::recursive);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir);  // the engine makes its "tmp" folder here
  EXPECT_EQ(error_of(call("llm_stop")), "LLM not initialized");
  EXPECT_EQ(text_of(call("llm_initialize", {{"modelDir", model.string()}})), "Model loaded successfully");
  EXPECT_EQ(call("llm_chat", {{"message", "Summarize the meeting"}}).json_body(), "null");
  const auto events = app->take_events();
  ASSERT_GE(events.size(), 2u);
  std::string reply;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].event, "llm-chunk");
    reply += events[i].payload.at("text").get<std::string>();
  }
  EXPECT_EQ(events.back().event, "llm-complete");
  EXPECT_EQ(events.back().payload["tokens_generated"], events.size() - 1);
  EXPECT_FALSE(reply.empty());
  const Json history = Json::parse(call("llm_get_full_history").json_body());
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0], "User: Summarize the meeting");
  EXPECT_THAT(history[1].get<std::string>(), ::testing::StartsWith("Assistant: " + reply.substr(0, 3)));
  EXPECT_EQ(text_of(call("llm_destroy")), "LLM model unloaded successfully");
  fs::current_path(cwd);
}

// While a reply holds the model, the history readers still answer and the other model
// commands wait for it: commands run side by side as tasks, never one after the other.
TEST_F(Shell, HistoryAnswersWhileTheModelIsBusy) {
  auto& state = builder.states_.get<llm::LlmState>();
  auto busy = std::make_unique<rt::Guard<std::optional<llm::LlmHandle>>>(
      rt::Runtime::global().block_on(state.model->lock()));
  Pending stop = start("llm_stop", Json::object());
  Pending first = start("llm_get_history", Json::object());
  Pending second = start("llm_get_history", Json::object());
  const auto hang_guard = std::chrono::seconds(60);
  ASSERT_EQ(first.future.wait_for(hang_guard), std::future_status::ready);
  ASSERT_EQ(second.future.wait_for(hang_guard), std::future_status::ready);
  EXPECT_EQ(first.future.get().json_body(), second.future.get().json_body());
  EXPECT_EQ(stop.future.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "llm_stop must wait";
  busy.reset();
  EXPECT_EQ(error_of(stop.future.get()), "LLM not initialized");
}

TEST_F(Shell, TranscriptionAndClearReachTheirSubsystem) {
  const fs::path fixture_model = fixtures() / "parakeet_ctc";
  const fs::path fixture_denoiser = fs::path(std::getenv("HARKWELL_BUILD_DIR")) / "assets" / "deepfilternet.onnx";
  if (!fs::exists(fixture_model) || !fs::exists(fixture_denoiser)) GTEST_SKIP() << "speech fixtures not built";
  // Where the UI keeps them: the model in the data folder, the denoiser among the resources.
  const fs::path model = data() / "models" / "parakeet", denoiser = dir / "assets" / "deepfilternet.onnx";
  fs::create_directories(model.parent_path());
  fs::create_directories(denoiser.parent_path());
  fs::copy(fixture_model, model, fs::copy_options::recursive);
  fs::copy_file(fixture_denoiser, denoiser);
  // One spoken phrase in the microphone track, silence from the other side.
  const std::string raw = (data() / "raw.wav").string(), mic = (data() / "mic.wav").string();
  const std::string sys = (data() / "sys.wav").string();
  ASSERT_EQ(std::system(("espeak-ng -w " + raw + " 'good morning everyone shall we start' && sox " + raw +
                         " -r 48000 -e floating-point -b 32 " + mic + " pad 0.5 1 && sox -n -r 48000 -c 1 "
                         "-e floating-point -b 32 " + sys + " trim 0 4 2>/dev/null")
                            .c_str()),
            0);
  Json args = {{"modelPath", model.string()},        {"denoiseModelPath", denoiser.string()},
               {"micAudioPath", mic},                {"systemAudioPath", sys},
               {"audioOutputPath", (data() / "merged.wav").string()},
               {"transcriptionOutputPath", (data() / "transcript.json").string()},
               {"tmpOutputPath", (data() / "work").string()}};
  ::testing::internal::CaptureStdout();
  const Reply r = call("transcribe_meeting", args);
  const std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.data << console;
  // The record keeps its own key order on the way to the page.
  EXPECT_THAT(r.json_body(), ::testing::StartsWith("{\"full_conversation\":"));
  const Json record = Json::parse(r.json_body());
  ASSERT_EQ(record["turns"].size(), 1u);
  EXPECT_EQ(record["turns"][0]["speaker"], "User");
  EXPECT_TRUE(fs::exists(data() / "transcript.json"));
  // The merged recording's waveform is kept while the file is fresh: its player reads no more of it.
  const fs::path peaks = dir / "cache" / "waveform-peaks";
  ASSERT_TRUE(fs::is_directory(peaks));
  EXPECT_EQ(std::distance(fs::directory_iterator(peaks), fs::directory_iterator()), 1);

  args["micAudioPath"] = (data() / "absent.wav").string();
  ::testing::internal::CaptureStdout();
  const Reply missing = call("transcribe_meeting", args);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(missing.ok());
  EXPECT_THAT(missing.data, HasSubstr("absent.wav"));

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(call("clear_transcriber").json_body(), "null");
  ::testing::internal::GetCapturedStdout();
}

// Chunk files a killed run left go when the application starts; nothing else in the working
// folder, and nothing a link leads to.
TEST_F(Shell, StartUpRemovesTheChunkFilesOfAKilledRunOnly) {
  const fs::path temp = data() / "audio-recordings" / "temp";
  const fs::path outside = dir / "outside";
  fs::create_directories(temp);
  fs::create_directories(outside);
  struct Entry {
    const char* name;
    bool goes;
  };
  const Entry entries[] = {
      {"temp_segment_0.wav", true},      {"temp_segment_41.wav", true}, {"temp_segment_.wav", false},
      {"temp_segment_1.wav.part", false}, {"notes.txt", false},          {"mic-n.wav", false},
  };
  for (const auto& e : entries) std::ofstream(temp / e.name) << "x";
  fs::create_directories(temp / "temp_segment_7.wav");  // a folder of that name
  std::ofstream(outside / "temp_segment_2.wav") << "keep";
  fs::create_symlink(outside / "temp_segment_2.wav", temp / "temp_segment_2.wav");
  ASSERT_TRUE(builder.setup_);
  builder.setup_(*app);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(temp / e.name), !e.goes) << e.name;
  EXPECT_TRUE(fs::is_directory(temp / "temp_segment_7.wav"));
  EXPECT_TRUE(fs::is_symlink(temp / "temp_segment_2.wav"));
  EXPECT_TRUE(fs::exists(outside / "temp_segment_2.wav"));

  // A working folder that is a link is not entered.
  fs::remove_all(temp);
  fs::create_symlink(outside, temp);
  builder.setup_(*app);
  EXPECT_TRUE(fs::exists(outside / "temp_segment_2.wav"));
}

// Our pages as both transports serve them: the compiled-in table behind the one serving path.
TEST(ShellPages, ServingRulesOverTheCompiledInTable) {
  const EmbeddedUi ui(context::sample_ui_files());
  const fs::path sample = fs::path(std::getenv("HARKWELL_SOURCE_DIR")) / "tests/context/ui_sample";
  struct Case {
    const char* request;
    const char* served;  // the file whose content answers
    const char* mime;
  };
  const Case cases[] = {
      {"", "index.html", "text/html;charset=utf-8"},
      {"/", "index.html", "text/html;charset=utf-8"},
      {"/index.html", "index.html", "text/html;charset=utf-8"},
      {"/private/dashboard", "index.html", "text/html;charset=utf-8"},
      {"/_app/version.json", "_app/version.json", "application/json;charset=utf-8"},
      {"/about", "about.html", "text/html;charset=utf-8"},
      {"/docs", "docs/index.html", "text/html;charset=utf-8"},
      {"/docs/", "docs/index.html", "text/html;charset=utf-8"},
      {"/_app\\version.json", "_app/version.json", "application/json;charset=utf-8"},
      {"/./_app/./version.json", "_app/version.json", "application/json;charset=utf-8"},
      {"/_app/immutable/assets/0.Ab.css", "_app/immutable/assets/0.Ab.css", "text/css;charset=utf-8"},
      {"/%5Fapp/immutable/chunks/Cx9%5Fz.js", "_app/immutable/chunks/Cx9_z.js", "text/javascript;charset=utf-8"},
      {"/harkwell.png", "harkwell.png", "image/png"},
      {"/Index.html", "index.html", "text/html;charset=utf-8"},  // letter case differs: the fallback
      {"/notification", "notification.html", "text/html;charset=utf-8"},
      {"/%ff%fe", "index.html", "text/html;charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto file = desktop::serve_ui(ui, c.request);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->mime, c.mime);
    EXPECT_EQ(file->bytes, read_file(sample / c.served));
  }
  EXPECT_NE(read_file(sample / "about.html"), read_file(sample / "index.html"));

  // A stream that does not decode, and an empty table, serve nothing.
  const context::UiEntry entries[] = {{"/index.html", std::string_view("\x1b\x03\x00\x00", 4)}};
  const std::uint32_t seeds[] = {0};
  const std::int32_t slots[] = {0};
  const context::UiFileTable broken(entries, {seeds, slots}, {}, true);
  EXPECT_FALSE(desktop::serve_ui(EmbeddedUi(broken), "/"));
  const context::UiFileTable empty({}, {}, {}, false);
  EXPECT_FALSE(desktop::serve_ui(EmbeddedUi(empty), "/"));
  // The application's own table, when the UI was built before it.
  if (context::embedded_ui_files().built()) {
    EXPECT_TRUE(desktop::serve_ui(EmbeddedUi(context::embedded_ui_files()), "/private/dashboard"));
  }
}

TEST_F(Shell, MicrophonePermissionForThePageOrANamedOrigin) {
  struct Case {
    std::string page, origin, allowed, refused;
  };
  const std::vector<Case> cases = {
      {"app://localhost/", "", "app://localhost/index.html", "http://localhost/"},
      {"http://127.0.0.1:1420/notes/1/", "  \t", "http://127.0.0.1:1420/", "http://127.0.0.1:1421/"},
      {"app://localhost/", "https://meet.example///", "https://meet.example/call", "app://localhost/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page + " | " + c.origin);
    builder = {};
    configure(builder, ctx);
    FakeApp fresh(builder);
    fresh.add_window("main", c.page);
    Pending p;
    desktop::Call call;
    call.command = "reset_mic_permission";
    call.args = {{"origin", c.origin}};
    dispatch_command(fresh, call, p.responder);
    ASSERT_EQ(p.future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered on the spot";
    EXPECT_EQ(p.future.get().json_body(), "null");
    EXPECT_TRUE(fresh.permissions().microphone_allowed(c.allowed));
    EXPECT_FALSE(fresh.permissions().microphone_allowed(c.refused));
  }
  app->remove_window("main");
  EXPECT_EQ(error_of(call("reset_mic_permission", {{"origin", ""}})), "webview window 'main' not found");
}

TEST(ShellDeepLinks, OnlyOneArgumentOfOurSchemeIsALink) {
  const std::vector<std::string> schemes = {"harkwell"};
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"harkwell://auth/callback?code=1", "harkwell://auth/callback?code=1"},
      {"HarkWell://open", "harkwell://open"},
      {" harkwell:note\n", "harkwell:note"},
      {"https://example.com", std::nullopt},
      {"not a url", std::nullopt},
      {"://x", std::nullopt},
      {"1harkwell://x", std::nullopt},
  };
  for (const auto& [text, link] : cases) EXPECT_EQ(parse_app_link(text, schemes), link) << text;
}

TEST_F(Shell, SecondLaunchEmitsLinksAndBringsTheWindowBack) {
  struct Case {
    std::vector<std::string> args;
    bool event;
  };
  const std::vector<Case> cases = {
      {{"/usr/bin/harkwell"}, false},
      {{"/usr/bin/harkwell", "harkwell://open/note"}, true},
      {{"/usr/bin/harkwell", "harkwell://open/note", "--more"}, false},
      {{"/usr/bin/harkwell", "https://example.com"}, false},
      {{"/usr/bin/harkwell", "harkwell://a", "b"}, false},  // "harkwell://a|b" after the hand-over split
  };
  auto& main = *static_cast<FakeWindow*>(app->window("main"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    main.visible = false;
    main.steps.clear();
    on_second_instance(*app, c.args, "/tmp");
    EXPECT_EQ(main.steps, (std::vector<std::string>{"show", "set_focus", "unminimize"}));
    const auto events = app->take_events();
    if (c.event) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].event, "deep-link://new-url");
      EXPECT_EQ(events[0].payload, Json::array({c.args[1]}));
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
  // The last link stays readable for the page through the deep-link service.
  EXPECT_EQ(call("plugin:deep-link|get_current").json_body(), "\"harkwell://open/note\"");
  app->remove_window("main");
  on_second_instance(*app, {"/usr/bin/harkwell"}, "");  // no window: nothing to show, no crash
}

TEST_F(Shell, ALinkThatStartsTheApplicationIsTheCurrentLink) {
  FakeApp started(builder, {"/usr/bin/harkwell", "harkwell://auth/callback?code=7"});
  desktop::Router routes(started, builder);
  started.service("deep-link")->setup(started);
  const auto events = started.take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "deep-link://new-url");
  Pending p;
  desktop::Call get;
  get.command = "plugin:deep-link|get_current";
  get.window_label = "main";
  routes.route(std::move(get), p.responder);
  EXPECT_EQ(p.future.get().json_body(), "\"harkwell://auth/callback?code=7\"");
}

TEST_F(Shell, CloseRequestsOfAnyWindowOnlyHide) {
  set_tray_icon_probe([](desktop::AppHandle&) { return true; });
  for (const std::string label : {"main", "notification"}) {
    FakeWindow window(label, "app://localhost/");
    desktop::WindowEvent close{desktop::WindowEvent::Kind::CloseRequested};
    on_window_event(*app, window, close, false);
    EXPECT_TRUE(close.close_prevented) << label;
    EXPECT_FALSE(window.visible) << label;
    desktop::WindowEvent destroyed{desktop::WindowEvent::Kind::Destroyed};
    on_window_event(*app, window, destroyed, true);
    EXPECT_FALSE(destroyed.close_prevented);
    EXPECT_EQ(window.steps, std::vector<std::string>{"hide"});
  }
  set_tray_icon_probe(tray_icon_shown);
}

// Without a tray host the close goes through (the application then ends), unless a meeting is
// being recorded: then the window is minimized instead. The check is made at each close, so a
// host that appears or goes away, or a recording that starts or ends, changes the next one.
TEST_F(Shell, CloseQuitsWhileNoTrayHostIsPresentUnlessAMeetingIsRecorded) {
  bool host = false;
  set_tray_icon_probe([&](desktop::AppHandle&) { return host; });
  struct Case {
    bool host, recording, prevented;
    std::vector<std::string> steps;
  };
  for (const auto& c : std::vector<Case>{{false, false, false, {}},
                                         {true, false, true, {"hide"}},
                                         {false, true, true, {"minimize"}},
                                         {true, true, true, {"hide"}},
                                         {false, false, false, {}}}) {
    SCOPED_TRACE(std::to_string(c.host) + std::to_string(c.recording));
    FakeWindow window("main", "app://localhost/");
    host = c.host;
    desktop::WindowEvent close{desktop::WindowEvent::Kind::CloseRequested};
    on_window_event(*app, window, close, c.recording);
    EXPECT_EQ(close.close_prevented, c.prevented);
    EXPECT_EQ(window.steps, c.steps);
  }
  set_tray_icon_probe(tray_icon_shown);
}

// A window's page that has loaded is what lets the media registry's warm-up start; the window
// itself is left alone by it, and no other event starts it.
TEST_F(Shell, ALoadedPageRunsThePageLoadedHookOnly) {
  set_tray_icon_probe([](desktop::AppHandle&) { return true; });
  int loaded = 0;
  desktop::Builder b;
  configure(b, ctx, [&] { ++loaded; });
  FakeWindow window("main", "app://localhost/");
  for (auto kind : {desktop::WindowEvent::Kind::Loaded, desktop::WindowEvent::Kind::CloseRequested,
                    desktop::WindowEvent::Kind::Loaded}) {
    desktop::WindowEvent event{kind};
    b.window_event_handler_(*app, window, event);
  }
  EXPECT_EQ(loaded, 2);
  EXPECT_EQ(window.steps, std::vector<std::string>{"hide"});  // the close request's only
  set_tray_icon_probe(tray_icon_shown);
}

TEST_F(Shell, RegistrationOrderStatesAndServiceRouting) {
  std::vector<std::string> names;
  for (const auto& s : builder.services_) names.push_back(s->name());
  EXPECT_EQ(names, (std::vector<std::string>{"path", "app", "event", "window", "image", "menu", "tray",
                                             "resources", "notification", "single-instance", "deep-link",
                                             "autostart", "sql", "http", "upload", "fs", "os", "store", "opener"}));
  EXPECT_TRUE(builder.states_.has<recording::RecorderState>());
  EXPECT_TRUE(builder.states_.has<TranscriberState>());
  EXPECT_TRUE(builder.states_.has<llm::LlmState>());
  ASSERT_EQ(builder.windows_.size(), 1u);
  EXPECT_EQ(builder.windows_[0].label, "main");
  EXPECT_EQ(builder.windows_[0].width, 1000);
  EXPECT_EQ(builder.windows_[0].min_height, 600);

  EXPECT_EQ(call("plugin:os|platform").json_body(), "\"linux\"");
  // The key-value store answers through its grant.
  EXPECT_EQ(call("plugin:store|get_store_ids").json_body(), "[]");
  // The capability table decides, then the registry answers (or lacks the key).
  EXPECT_EQ(error_of(call("plugin:os|no_such")), "Command plugin:os|no_such not allowed by ACL");
  const fs::path outside = fs::temp_directory_path() / (dir.filename().string() + "-outside.txt");
  std::ofstream(outside) << "x";
  EXPECT_THAT(error_of(call("plugin:fs|read_text_file", {{"path", outside.string()}})), HasSubstr("forbidden path"));
  fs::remove(outside);
}

// A model bucket on a port of this machine that nothing serves.
class ShellWithBucket : public Shell {
 protected:
  context::Settings settings() const override {
    context::Settings s;
    s.model_bucket_url = "https://127.0.0.1:1/bucket/";
    return s;
  }
};

// A download fetches only from the model bucket's origin, whatever address the page names.
TEST_F(ShellWithBucket, DownloadsReachOnlyTheBucketOrigin) {
  const std::string file = (data() / "qwen.zip").string();
  auto download = [&](const std::string& url) { return error_of(call("plugin:upload|download", {{"url", url}, {"filePath", file}})); };
  for (const std::string url : {"https://127.0.0.1:2/bucket/qwen.zip", "http://127.0.0.1:1/bucket/qwen.zip",
                                "https://localhost:1/bucket/qwen.zip"}) {
    EXPECT_EQ(download(url), "url not allowed on the configured scope: " + url);
  }
  // The bucket's own address gets as far as the network.
  EXPECT_THAT(download("https://127.0.0.1:1/bucket/qwen.zip"), HasSubstr("failed to download https://127.0.0.1:1/"));
  EXPECT_FALSE(fs::exists(file));
}

// The start-up line for sign-in settings that are empty: which ones, and the file to add them to.
TEST(SignInSettingsNotice, NamesTheMissingSettingsAndTheFile) {
  context::Settings all;
  all.auth_url = "https://auth.example";
  all.auth_public_key = "key";
  all.sign_in_redirect_url = "https://example.com/in";
  const fs::path file = "/home/ann/.config/com.olvenmark.harkwell/settings.json";
  EXPECT_EQ(sign_in_settings_notice(all, file), std::nullopt);

  auto without_redirect = all;
  without_redirect.sign_in_redirect_url.clear();
  EXPECT_EQ(sign_in_settings_notice(without_redirect, file),
            "Sign-in is not set up: the setting sign_in_redirect_url is missing. Add it to " + file.string() +
                " (see \"Settings\" in the README) and start Harkwell again.");
  EXPECT_EQ(sign_in_settings_notice(context::Settings{}, file),
            "Sign-in is not set up: the settings auth_url, auth_public_key, sign_in_redirect_url are missing. Add "
            "them to " + file.string() + " (see \"Settings\" in the README) and start Harkwell again.");
}

// Tiles are drawn on the CPU only where GL would be software or missing.
TEST(EngineEnvironment, CpuRasterisingOnlyWithoutAHardwareGl) {
  struct Case {
    const char* name;
    GlFacts facts;
    bool software;
  };
  const Case cases[] = {
      {"a GPU render node", {true, "", ""}, false},
      {"no usable render node", {false, "", ""}, true},
      {"Mesa told to use software", {true, "1", ""}, true},
      {"Mesa's switch set to off", {true, "0", ""}, false},
      {"Mesa's switch set to false", {true, "false", ""}, false},
      {"llvmpipe asked for", {true, "", "llvmpipe"}, true},
      {"softpipe asked for", {true, "", "softpipe"}, true},
      {"a hardware Gallium driver asked for", {true, "", "radeonsi"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(software_gl_only(c.facts), c.software) << c.name;
}

// The sound-server probe runs in a child so that this process stays single-threaded while the
// engine's variables are set: its answer, its hang or its crash reach only the parent's wait.
TEST(EngineEnvironment, ChildJobsAnswerTheirCodeOrNothingInTime) {
  EXPECT_EQ(run_in_child([] { return 3; }, std::chrono::seconds(10)), 3);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_in_child([] { for (;;) ::pause(); return 0; }, std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(run_in_child([]() -> int { std::abort(); }, std::chrono::seconds(10)), std::nullopt);
  EXPECT_EQ(run_in_child([]() -> int { throw std::runtime_error("no"); }, std::chrono::seconds(10)), 125);
  ::unsetenv("HARKWELL_TEST_CHILD_ONLY");
  EXPECT_EQ(run_in_child([] { return ::setenv("HARKWELL_TEST_CHILD_ONLY", "1", 1); }, std::chrono::seconds(10)), 0);
  EXPECT_EQ(std::getenv("HARKWELL_TEST_CHILD_ONLY"), nullptr);
}

}  // namespace
}  // namespace harkwell::shell::testing

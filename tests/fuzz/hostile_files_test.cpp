// Hostile calls aimed at the file system, one attack per case, through the real application's
// builder and router as the transports use them: NUL characters in path and name arguments,
// SQL statements with a NUL or without an end, key-value store files that are FIFOs, links,
// folders or deeply nested, and folders made deeper than any real path. Each case checks
// that the call is refused or bounded with a clear answer, that no answer hangs, and that
// nothing outside the scratch folder's scope changed.
#include "src/lib/shell.h"
#include "tests/support/fake_app.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using desktop::Json;
using test_support::FakeApp;

constexpr auto kHangAfter = std::chrono::seconds(20);

using harkwell::test_support::read_file;

// The application as the hostile-calls fuzz builds it, in a scratch folder of its own.
class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "harkwell-hostile-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    root = pattern;
    for (const char* d : {"home", "config", "data", "cache", "cwd", "outside", "resource"})
      fs::create_directories(root / d);
    std::ofstream(root / "outside" / "canary.txt") << "canary";
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + (root / "no-pulse").string()).c_str(), 1);
    fs::current_path(root / "cwd");

    context::Settings settings;
    settings.model_bucket_url = "https://127.0.0.1:9";
    const std::string id = context::build_app_context(settings, {}, context::embedded_ui_files()).config.identifier;
    dirs = xdg::app_folders(id);
    dirs.resource = root / "resource";
    auto ctx = std::make_shared<const context::ApplicationContext>(
        context::build_app_context(settings, dirs, context::embedded_ui_files()));
    shell::configure(builder, ctx);
    app = std::make_unique<FakeApp>(builder);
    app->add_window("main", "app://localhost/");
    router = std::make_unique<desktop::Router>(*app, builder);
    services = std::make_unique<desktop::RunningServices>(*app, builder.services_);
    ASSERT_FALSE(services->start().has_value());
    fs::create_directories(dirs.local_data);
  }
  void TearDown() override {
    services.reset();
    router.reset();
    app.reset();
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    fs::remove_all(root, ec);
  }

  // Starts a call as a page's call arrives (from the page load `page`).
  std::future<desktop::Reply> start(const std::string& command, Json args, const std::string& page = "load-1") {
    test_support::Pending pending;
    desktop::Call call;
    call.command = command;
    call.args = std::move(args);
    call.window_label = "main";
    call.page = page;
    router->route(std::move(call), pending.responder);
    return std::move(pending.future);
  }
  // The answer's error text ("<ok>" for a success, "<hangs>" past the hang limit).
  std::string error_of(const std::string& command, Json args) {
    auto answer = start(command, std::move(args));
    if (answer.wait_for(kHangAfter) != std::future_status::ready) return "<hangs>";
    const desktop::Reply reply = answer.get();
    return reply.ok() ? "<ok>" : reply.data;
  }
  // The outside folder holds what it held before: the canary alone, unchanged.
  void expect_outside_untouched() {
    EXPECT_EQ(read_file(root / "outside" / "canary.txt"), "canary");
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "outside"), fs::directory_iterator()), 1);
  }
  // "<outside>/<name>\0/../../<data>/<name>": up to the NUL a file outside, as a whole a
  // path inside the data folder.
  std::string folding(const std::string& name) const {
    const fs::path back = dirs.local_data.lexically_relative(root);
    return (root / "outside" / name).string() + std::string(1, '\0') + "/../../" + back.string() + "/" + name;
  }

  fs::path root;
  context::AppDirs dirs;
  desktop::Builder builder;
  std::unique_ptr<FakeApp> app;
  std::unique_ptr<desktop::Router> router;
  std::unique_ptr<desktop::RunningServices> services;
};

TEST_F(HostileFiles, ANulInAPathOrNameIsRefusedByEveryCommandAndService) {
  const std::string rec = (dirs.local_data / "audio-recordings").string();
  const std::string wav = folding("victim.wav");
  const Json transcription = {
      {"modelPath", (dirs.local_data / "models/parakeet").string()},
      {"denoiseModelPath", (dirs.resource / "assets/deepfilternet.onnx").string()},
      {"micAudioPath", rec + "/mic-n.wav"},
      {"systemAudioPath", rec + "/sys-n.wav"},
      {"audioOutputPath", rec + "/n.wav"},
      {"transcriptionOutputPath", (dirs.local_data / "transcriptions/n.json").string()},
      {"tmpOutputPath", rec}};
  struct Case {
    std::string command;
    Json args;
    std::string key;
  };
  std::vector<Case> cases = {
      {"initialize_audio_file", {{"filepath", wav}}, "filepath"},
      {"append_audio_data", {{"filepath", wav}, {"audioData", {0, 0, 0, 0}}}, "filepath"},
      {"finalize_audio_file", {{"filepath", wav}}, "filepath"},
      {"start_dual_recording", {{"micFilepath", wav}, {"sysFilepath", rec + "/s.wav"}}, "micFilepath"},
      {"start_dual_recording", {{"micFilepath", rec + "/m.wav"}, {"sysFilepath", wav}}, "sysFilepath"},
      {"stop_dual_recording", {{"micFilepath", rec + "/m.wav"}, {"sysFilepath", wav}}, "sysFilepath"},
      {"unzip", {{"filename", folding("m.zip")}, {"folder", rec}}, "filename"},
      {"unzip", {{"filename", rec + "/m.zip"}, {"folder", folding("unzipped")}}, "folder"},
      {"llm_initialize", {{"modelDir", folding("qwen")}}, "modelDir"},
      {"get_recording_url",
       {{"filepath", (root / "outside" / "victim.wav").string() + std::string(1, '\0') + "/../../" +
                         dirs.local_data.lexically_relative(root).string() + "/audio-recordings/victim.wav"}},
       "filepath"},
  };
  for (const auto& [key, _] : transcription.items()) {
    Json args = transcription;
    args[key] = folding("t.json");
    cases.push_back({"transcribe_meeting", args, key});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.key);
    EXPECT_EQ(error_of(c.command, c.args),
              "invalid args `" + c.key + "` for command `" + c.command + "`: the path holds a NUL character");
  }

  // The services: a path or name with a NUL is refused whatever the command.
  const std::string file = folding("canary.txt");
  const std::vector<std::pair<std::string, Json>> services = {
      {"plugin:fs|write_text_file", {{"path", file}, {"data", "x"}}},
      {"plugin:fs|create", {{"path", file}}},
      {"plugin:fs|mkdir", {{"path", folding("made")}, {"options", {{"recursive", true}}}}},
      {"plugin:fs|remove", {{"path", file}}},
      {"plugin:fs|rename", {{"oldPath", (dirs.local_data / "a").string()}, {"newPath", file}}},
      {"plugin:fs|read_text_file", {{"path", file}}},
      {"plugin:upload|download", {{"url", "https://127.0.0.1:9/qwen.zip"}, {"filePath", file}}},
      {"plugin:sql|load", {{"db", "sqlite:" + file}}},
      {"plugin:store|set_store_collection_path", {{"path", folding("stores")}}},
      {"plugin:store|load", {{"id", std::string("a\0b", 3)}}},
      {"plugin:opener|reveal_item_in_dir", {{"paths", {file}}}},
  };
  for (const auto& [command, args] : services) {
    SCOPED_TRACE(command);
    const std::string error = error_of(command, args);
    EXPECT_NE(error.find("NUL character"), std::string::npos) << error;
  }
  expect_outside_untouched();
}

TEST_F(HostileFiles, SqlStatementsWithANulOrWithoutAnEndEnd) {
  ASSERT_EQ(error_of("plugin:sql|load", {{"db", "sqlite:h.db"}}), "<ok>");
  EXPECT_EQ(error_of("plugin:sql|execute", {{"db", "sqlite:h.db"}, {"query", std::string("SELECT 1\0", 9)}}),
            "invalid args `query` for command `execute`: the text holds a NUL character");
  // A statement that never ends, then its page goes: it ends, and the database serves on.
  const std::string endless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
  auto running = start("plugin:sql|select", {{"db", "sqlite:h.db"}, {"query", endless}}, "load-7");
  ASSERT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_TRUE(builder.page_gone_handler_);
  builder.page_gone_handler_(*app, "load-7");
  ASSERT_EQ(running.wait_for(kHangAfter), std::future_status::ready);
  EXPECT_EQ(running.get().data, "error returned from database: (code: 9) interrupted");
  EXPECT_EQ(error_of("plugin:sql|select", {{"db", "sqlite:h.db"}, {"query", "SELECT 1"}}), "<ok>");
  // Again, and the page closes the database instead.
  running = start("plugin:sql|select", {{"db", "sqlite:h.db"}, {"query", endless}});
  ASSERT_EQ(running.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(error_of("plugin:sql|close", {{"db", "sqlite:h.db"}}), "<ok>");
  ASSERT_EQ(running.wait_for(kHangAfter), std::future_status::ready);
  EXPECT_EQ(running.get().data, "error returned from database: (code: 9) interrupted");
}

TEST_F(HostileFiles, StoreFilesThatAreNotPlainFilesNeitherHangNorCrashNorLeadOutside) {
  const fs::path stores = dirs.data / "stores";
  fs::create_directories(stores);
  ASSERT_EQ(::mkfifo((stores / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink(root / "outside" / "canary.txt", stores / "link.json");
  fs::create_directories(stores / "folder.json");
  std::ofstream(stores / "deep.json") << std::string(100000, '[') << std::string(100000, ']');
  for (const char* id : {"fifo", "link", "folder", "deep"}) {
    SCOPED_TRACE(id);
    for (const char* command : {"plugin:store|load", "plugin:store|get_store_state", "plugin:store|patch"}) {
      const std::string error = error_of(command, {{"id", id}, {"state", {{"k", 1}}}});
      EXPECT_EQ(error.rfind(std::string("failed to load store ") + id + ": ", 0), 0u) << error;
    }
    // The other stores answer meanwhile.
    EXPECT_EQ(error_of("plugin:store|patch", {{"id", "fine"}, {"state", {{"k", id}}}}), "<ok>");
  }
  // Moving the collection onto a link that leads outside is refused and changes nothing.
  fs::create_directory_symlink(root / "outside", dirs.local_data / "out");
  EXPECT_EQ(error_of("plugin:store|set_store_collection_path", {{"path", (dirs.local_data / "out").string()}}),
            "forbidden path: " + (dirs.local_data / "out").string());
  EXPECT_EQ(read_file(stores / "fine.json"), R"({"k":"deep"})");
  expect_outside_untouched();
}

TEST_F(HostileFiles, FoldersDeeperThanTheBoundAreRefusedAndThoseWithinAreMade) {
  auto deep = [&](std::size_t levels) {
    std::string path = dirs.local_data.string();
    for (std::size_t i = 0; i < levels; ++i) path += "/d";
    return path;
  };
  // The data folder's own components count too: what is left of the bound below it.
  const std::size_t own = static_cast<std::size_t>(std::distance(dirs.local_data.begin(), dirs.local_data.end()));
  const std::size_t within = 256 - own;
  EXPECT_EQ(error_of("plugin:fs|mkdir", {{"path", deep(within)}, {"options", {{"recursive", true}}}}), "<ok>");
  EXPECT_TRUE(fs::is_directory(deep(within)));
  EXPECT_EQ(error_of("plugin:fs|mkdir", {{"path", deep(2000)}, {"options", {{"recursive", true}}}}),
            "invalid args `path` for command `mkdir`: the path has more than 256 components");
  EXPECT_FALSE(fs::exists(deep(within + 1)));
}

}  // namespace
}  // namespace harkwell

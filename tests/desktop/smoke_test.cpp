// The desktop layer in a real window under Xvfb: page load, calls, channel messages, the
// microphone permission, asset reads (large ones with their name swapped at the check too),
// close-hides, a second instance handing over, and a quit with exit code 0.
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace harkwell::test_support;

// Every child here writes into a pipe, in a group of its own that the hang guard can end.
const SpawnOptions kPiped{.capture_output = true, .own_group = true, .stderr_file = {}};

// The lines a host printed and how it ended.
struct HostRun {
  std::vector<std::string> lines;
  int code = -1;

  // The rest of the first line starting with the prefix.
  std::string find(const std::string& prefix) const {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return "<missing>";
  }
  long count(const std::string& text) const { return std::count(lines.begin(), lines.end(), text); }
  std::string text() const {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
  }
};

// Each line starting with a prefix goes on as expected ("<missing>": there is no such line).
void expect_lines(const HostRun& run, const std::vector<std::pair<std::string, std::string>>& expected) {
  for (const auto& [prefix, rest] : expected) EXPECT_EQ(run.find(prefix), rest) << prefix;
}

fs::path host_path(const std::string& name) {
  return fs::path(std::getenv("HARKWELL_BUILD_DIR")) / "tests" / "desktop" / name;
}

// Runs a host of this folder under xvfb-run until it ends; on_line sees each line as it comes.
// The display offset keeps parallel tests on Xvfb from racing for the same display number.
HostRun run_host(const std::string& name, const std::vector<std::string>& env, const std::string& screen,
                 int display_offset, std::chrono::seconds guard,
                 const std::function<void(const std::string&)>& on_line = {}) {
  const std::string display = std::to_string(100 + (getpid() + display_offset) % 800);
  HostRun run;
  Process app = spawn({"xvfb-run", "-a", "-n", display, "-s", "-screen 0 " + screen, host_path(name).string()}, env, kPiped);
  EXPECT_GT(app.pid, 0) << "cannot start xvfb-run";
  if (app.pid <= 0) return run;
  const auto until = std::chrono::steady_clock::now() + guard;  // hang guard only
  std::string buffer, line;
  while (read_line(app, buffer, line, until)) {
    run.lines.push_back(line);
    if (on_line) on_line(line);
  }
  if (std::chrono::steady_clock::now() >= until) kill(-app.pid, SIGKILL);
  run.code = wait_exit(app);
  return run;
}

TEST(DesktopSmoke, PageCallsCloseHidesSecondInstanceAndQuit) {
  const ScratchHome home("smoke");
  fs::create_directories(home / "assets");
  const fs::path asset = home / "assets" / "clip.txt";
  std::ofstream(asset) << "0123456789";
  std::vector<std::string> env = home.env();
  env.push_back("SMOKE_ASSET=" + asset.string());

  // A sound server with one (silent) microphone for the page to open.
  Process pulse = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--load=module-native-protocol-unix", "--load=module-null-source source_name=smoke_mic"},
                        env, kPiped);
  ASSERT_GT(pulse.pid, 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "run" / "pulse" / "native"); }, std::chrono::seconds(30)))
      << "pulseaudio did not start";

  int second_code = -1;
  const HostRun run = run_host("desktop_smoke_host", env, "1280x1024x24", 0, std::chrono::seconds(120),
                               [&](const std::string& line) {
                                 if (line != "ready for second instance") return;
                                 Process second =
                                     spawn({host_path("desktop_smoke_host").string(), "harkwell://open/note"}, env, kPiped);
                                 ASSERT_GT(second.pid, 0);
                                 second_code = wait_exit(second);
                               });
  kill(pulse.pid, SIGTERM);
  wait_exit(pulse);

  SCOPED_TRACE(run.text());
  const auto report = nlohmann::json::parse(run.find("page reported: "), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["answer"], nlohmann::json({{"n", 42}}));
  EXPECT_EQ(report["got"], nlohmann::json::parse(R"([{"step":1},{"step":2},{"step":3}])"));
  EXPECT_EQ(report["failure"], "Command no_such_command not found");
  EXPECT_EQ(report["assets"], nlohmann::json::parse(R"([{"status":206,"body":"2345"},{"status":200,"body":"0123456789"},{"status":403,"body":""}])"));
  EXPECT_EQ(report["bytes"], nlohmann::json::parse("[250,2,1]"));
  EXPECT_EQ(report["microphone"], "granted");
  EXPECT_EQ(report["micBefore"], "NotAllowedError");
  EXPECT_EQ(report["platform"], "linux");
  EXPECT_EQ(report["label"], "main");
  expect_lines(run, {
      {"ping from window ", "main (local page)"},
      {"bytes call: ", "3 bytes, args null, path %2Ftmp%2Fn.md, options {\"a\":1}"},
      {"after close: ", "kept, visible no"},
      {"default icon: ", "3x2"},
      {"native window title: ", "Harkwell"},
      {"second instance: ", "harkwell://open/note (cwd given: yes)"},
      {"visible after hand-over: ", "yes"},
      {"quit hook", ""},
  });
  EXPECT_EQ(second_code, 0);
  EXPECT_EQ(run.code, 0);
}

TEST(DesktopSmoke, TrayMenuClickReachesOnlyItsPageAndWindowCallsShowHideAndDestroy) {
  const ScratchHome home("winsmoke");
  std::vector<std::string> env = home.env();
  // No session bus, so no StatusNotifier host: the tray must neither crash nor wait.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  env.push_back("SMOKE_ICON=" + (home / "tray.png").string());
  const HostRun run = run_host("window_smoke_host", env, "1024x768x24", 400, std::chrono::seconds(120));

  SCOPED_TRACE(run.text());
  const auto report = nlohmann::json::parse(run.find("page reported: "), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["before"], nullptr);
  EXPECT_EQ(report["trayId"], "main-tray");
  EXPECT_EQ(report["again"], "a tray icon with id main-tray already exists");
  EXPECT_EQ(report["found"], true);
  EXPECT_EQ(report["windows"], nlohmann::json::parse(R"(["main"])"));
  EXPECT_EQ(report["badImage"].get<std::string>().rfind("failed to read image /nonexistent/x.png: ", 0), 0u);
  // Only the primary press on the marked element itself moves; its double press maximises.
  EXPECT_EQ(run.count("admitted plugin:window|start_dragging"), 1);
  EXPECT_EQ(run.count("admitted plugin:window|internal_toggle_maximize"), 1);
  EXPECT_EQ(run.count("menu click reached the page: \"open\""), 1);
  expect_lines(run, {
      {"tray menu: ", "Open|---|WinSmoke v3.1.0 (disabled)|Quit"},
      {"activated Open: ", "yes"},
      // After a reload the earlier page's menu reaches no channel of the new page.
      {"activated Open after reload: ", "yes"},
      {"a click on the earlier page's menu reached the new page: ", "<missing>"},
      {"after close: ", "hidden"},
      {"after show: ", "visible"},
      {"destroyed ", "main"},
      {"quit hook", ""},
  });
  // The reload ends the first page load, the destroyed window the second; each is told once.
  const std::string first = run.find("page load 1: "), second = run.find("page load 2: ");
  EXPECT_NE(first, "<missing>");
  EXPECT_NE(first, second);
  std::vector<std::string> gone;
  for (const auto& l : run.lines)
    if (l.rfind("page gone: ", 0) == 0) gone.push_back(l.substr(11));
  EXPECT_EQ(gone, (std::vector<std::string>{first, second}));
  EXPECT_EQ(run.code, 0);
}

// A file over the size served in one read comes from the file that was checked: a link to
// another file or a FIFO renamed onto its name at the check serves nothing of another file,
// and a call made meanwhile is answered.
TEST(DesktopSmoke, ALargeAssetIsServedFromTheFileThatWasChecked) {
  const ScratchHome home("assetsmoke");
  fs::create_directories(home / "assets");
  const std::size_t size = (9u << 20);
  std::ofstream(home / "outside.wav", std::ios::binary) << std::string(size, 'O');
  std::vector<std::string> env = home.env();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  env.push_back("SMOKE_ASSET=" + (home / "assets" / "big.wav").string());
  env.push_back("SMOKE_OUTSIDE=" + (home / "outside.wav").string());
  const HostRun run = run_host("asset_smoke_host", env, "800x600x24", 600, std::chrono::seconds(120));

  SCOPED_TRACE(run.text());
  const auto report = nlohmann::json::parse(run.find("page reported: "), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["none"], nlohmann::json::parse(R"({"plain":"answered","big":{"status":200,"size":9437184,"outside":false,"inside":true}})"));
  for (const char* swap : {"link", "fifo"}) {
    SCOPED_TRACE(swap);
    EXPECT_EQ(report[swap]["plain"], "answered");
    EXPECT_EQ(report[swap]["big"]["outside"], false);
    EXPECT_EQ(report[swap]["big"]["status"], 404);
  }
  EXPECT_EQ(run.code, 0);
}

TEST(DesktopSmoke, APressOnADragRegionMovesTheWindowWithThePointer) {
  const ScratchHome home("dragsmoke");
  std::vector<std::string> env = home.env();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string());
  // No window manager: the toolkit moves the window itself, following the pointer.
  const HostRun run = run_host("drag_smoke_host", env, "1024x768x24", 200, std::chrono::seconds(60));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"start at 0 0", "drag asked", "moved to 150 100"}));
  EXPECT_EQ(run.code, 0);
}

}  // namespace

// The desktop layer in a real window under Xvfb: page load, calls, channel messages, the
// microphone permission, asset reads, close-hides, a second instance handing over, and a quit with exit code 0.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Process {
  pid_t pid = -1;
  int out = -1;
};

Process start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env, args;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_copy(argv);
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  Process p;
  // A group of its own, so the hang guard can end xvfb-run together with what it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  if (posix_spawnp(&p.pid, args[0], &actions, &attr, args.data(), env.data()) != 0) p.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  p.out = fds[0];
  return p;
}

// Reads one line; false at the end of the output or when the hang guard runs out.
bool read_line(const Process& p, std::string& buffer, std::string& line, std::chrono::steady_clock::time_point until) {
  while (true) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pfd{p.out, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(p.out, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

int wait_exit(Process& p) {
  int status = 0;
  waitpid(p.pid, &status, 0);
  close(p.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(DesktopSmoke, PageCallsCloseHidesSecondInstanceAndQuit) {
  const fs::path build = std::getenv("HARKWELL_BUILD_DIR");
  const fs::path host = build / "tests" / "desktop" / "desktop_smoke_host";
  const fs::path home = fs::temp_directory_path() / ("harkwell-smoke-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "assets");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const fs::path asset = home / "assets" / "clip.txt";
  std::ofstream(asset) << "0123456789";
  const std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "SMOKE_ASSET=" + asset.string(),
      "NO_AT_BRIDGE=1",
  };

  // A sound server with one (silent) microphone for the page to open.
  Process pulse = start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--load=module-native-protocol-unix", "--load=module-null-source source_name=smoke_mic"},
                        env);
  ASSERT_GT(pulse.pid, 0);
  const auto pulse_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // hang guard only
  while (!fs::exists(home / "run" / "pulse" / "native") && std::chrono::steady_clock::now() < pulse_until)
    usleep(20000);
  ASSERT_TRUE(fs::exists(home / "run" / "pulse" / "native")) << "pulseaudio did not start";

  // A display number of our own, so parallel tests on Xvfb do not race for the same one.
  const std::string display = std::to_string(100 + getpid() % 800);
  Process first = start({"xvfb-run", "-a", "-n", display, "-s", "-screen 0 1280x1024x24", host.string()}, env);
  ASSERT_GT(first.pid, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // hang guard only
  std::vector<std::string> lines;
  std::string buffer, line;
  int second_code = -1;
  while (read_line(first, buffer, line, until)) {
    lines.push_back(line);
    if (line == "ready for second instance") {
      Process second = start({host.string(), "harkwell://open/note"}, env);
      ASSERT_GT(second.pid, 0);
      second_code = wait_exit(second);
    }
  }
  if (std::chrono::steady_clock::now() >= until) kill(-first.pid, SIGKILL);
  const int first_code = wait_exit(first);
  kill(pulse.pid, SIGTERM);
  wait_exit(pulse);
  fs::remove_all(home);

  std::string all;
  for (const auto& l : lines) all += l + "\n";
  SCOPED_TRACE(all);
  auto find = [&](const std::string& prefix) -> std::string {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return "<missing>";
  };
  EXPECT_EQ(find("ping from window "), "main (local page)");
  const auto report = nlohmann::json::parse(find("page reported: "), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["answer"], nlohmann::json({{"n", 42}}));
  EXPECT_EQ(report["got"], nlohmann::json::parse(R"([{"step":1},{"step":2},{"step":3}])"));
  EXPECT_EQ(report["failure"], "Command no_such_command not found");
  EXPECT_EQ(report["assets"], nlohmann::json::parse(R"([{"status":206,"body":"2345"},{"status":200,"body":"0123456789"},{"status":403,"body":""}])"));
  EXPECT_EQ(find("bytes call: "), "3 bytes, args null, path %2Ftmp%2Fn.md, options {\"a\":1}");
  EXPECT_EQ(report["bytes"], nlohmann::json::parse("[250,2,1]"));
  EXPECT_EQ(report["microphone"], "granted");
  EXPECT_EQ(report["micBefore"], "NotAllowedError");
  EXPECT_EQ(report["platform"], "linux");
  EXPECT_EQ(report["label"], "main");
  EXPECT_EQ(find("after close: "), "kept, visible no");
  EXPECT_EQ(find("default icon: "), "3x2");
  EXPECT_EQ(find("native window title: "), "Harkwell");
  EXPECT_EQ(find("second instance: "), "harkwell://open/note (cwd given: yes)");
  EXPECT_EQ(find("visible after hand-over: "), "yes");
  EXPECT_EQ(find("quit hook"), "");
  EXPECT_EQ(second_code, 0);
  EXPECT_EQ(first_code, 0);
}

TEST(DesktopSmoke, TrayMenuClickReachesOnlyItsPageAndWindowCallsShowHideAndDestroy) {
  const fs::path build = std::getenv("HARKWELL_BUILD_DIR");
  const fs::path host = build / "tests" / "desktop" / "window_smoke_host";
  const fs::path home = fs::temp_directory_path() / ("harkwell-winsmoke-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      // No session bus, so no StatusNotifier host: the tray must neither crash nor wait.
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
      "SMOKE_ICON=" + (home / "tray.png").string(),
      "NO_AT_BRIDGE=1",
  };
  const std::string display = std::to_string(100 + (getpid() + 400) % 800);
  Process app = start({"xvfb-run", "-a", "-n", display, "-s", "-screen 0 1024x768x24", host.string()}, env);
  ASSERT_GT(app.pid, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // hang guard only
  std::vector<std::string> lines;
  std::string buffer, line;
  while (read_line(app, buffer, line, until)) lines.push_back(line);
  if (std::chrono::steady_clock::now() >= until) kill(-app.pid, SIGKILL);
  const int code = wait_exit(app);
  fs::remove_all(home);

  std::string all;
  for (const auto& l : lines) all += l + "\n";
  SCOPED_TRACE(all);
  auto find = [&](const std::string& prefix) -> std::string {
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    return "<missing>";
  };
  auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
  const auto report = nlohmann::json::parse(find("page reported: "), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  EXPECT_EQ(report["before"], nullptr);
  EXPECT_EQ(report["trayId"], "main-tray");
  EXPECT_EQ(report["again"], "a tray icon with id main-tray already exists");
  EXPECT_EQ(report["found"], true);
  EXPECT_EQ(report["windows"], nlohmann::json::parse(R"(["main"])"));
  EXPECT_EQ(report["badImage"].get<std::string>().rfind("failed to read image /nonexistent/x.png: ", 0), 0u);
  // Only the primary press on the marked element itself moves; its double press maximises.
  EXPECT_EQ(count("admitted plugin:window|start_dragging"), 1);
  EXPECT_EQ(count("admitted plugin:window|internal_toggle_maximize"), 1);
  EXPECT_EQ(find("tray menu: "), "Open|---|WinSmoke v3.1.0 (disabled)|Quit");
  EXPECT_EQ(find("activated Open: "), "yes");
  EXPECT_EQ(count("menu click reached the page: \"open\""), 1);
  // After a reload the earlier page's menu reaches no channel of the new page.
  EXPECT_EQ(find("activated Open after reload: "), "yes");
  EXPECT_EQ(find("a click on the earlier page's menu reached the new page: "), "<missing>");
  EXPECT_EQ(find("after close: "), "hidden");
  EXPECT_EQ(find("after show: "), "visible");
  EXPECT_EQ(find("destroyed "), "main");
  EXPECT_EQ(find("quit hook"), "");
  EXPECT_EQ(code, 0);
}

TEST(DesktopSmoke, APressOnADragRegionMovesTheWindowWithThePointer) {
  const fs::path build = std::getenv("HARKWELL_BUILD_DIR");
  const fs::path host = build / "tests" / "desktop" / "drag_smoke_host";
  const fs::path home = fs::temp_directory_path() / ("harkwell-dragsmoke-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
      "NO_AT_BRIDGE=1",
  };
  // No window manager: the toolkit moves the window itself, following the pointer.
  const std::string display = std::to_string(100 + (getpid() + 200) % 800);
  Process app = start({"xvfb-run", "-a", "-n", display, "-s", "-screen 0 1024x768x24", host.string()}, env);
  ASSERT_GT(app.pid, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // hang guard only
  std::vector<std::string> lines;
  std::string buffer, line;
  while (read_line(app, buffer, line, until)) lines.push_back(line);
  if (std::chrono::steady_clock::now() >= until) kill(-app.pid, SIGKILL);
  const int code = wait_exit(app);
  fs::remove_all(home);
  EXPECT_EQ(lines, (std::vector<std::string>{"start at 0 0", "drag asked", "moved to 150 100"}));
  EXPECT_EQ(code, 0);
}

}  // namespace

// The real `harkwell` executable on an X server of its own: a page of ours calls the
// application's commands, a close request only hides the window, a second launch with a
// link hands it over (exit 0) and brings the window back, and SIGTERM quits with code 0
// after the open microphone file has been finalized.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
            const std::string& stderr_file = {}) {
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env, args;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_copy(argv);
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_file.empty()) posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool running(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

// Polls until the condition holds; the limit only keeps a broken run from hanging.
bool eventually(const std::function<bool()>& condition, int limit_seconds = 120) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The top-level window with the given title (no window manager runs here).
Window find_window(Display* display, const std::string& title) {
  Window root_return, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

bool viewable(Display* display, Window w) {
  XWindowAttributes attrs;
  return XGetWindowAttributes(display, w, &attrs) && attrs.map_state == IsViewable;
}

// What the window manager sends when the user clicks the close button.
void request_close(Display* display, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, w, False, NoEventMask, &ev);
  XFlush(display);
}

const char* kPage = R"html(<!doctype html>
<html><head><title>shell smoke</title></head><body><script>
(async () => {
  const d = window.__DESKTOP__;
  const dir = @DIR@;
  await d.event.listen('deep-link://new-url', async (e) => {
    await d.core.invoke('initialize_audio_file', { filepath: dir + '/link-' + encodeURIComponent(e.payload[0]) + '.wav' });
  });
  const history = await d.core.invoke('llm_get_full_history');
  let failure = '';
  try { await d.core.invoke('no_such_command'); } catch (e) { failure = e; }
  const permission = await d.core.invoke('reset_mic_permission', { origin: '' });
  const ok = JSON.stringify(history) === '[]' && failure === 'Command no_such_command not found' && permission === null;
  const file = dir + '/page-' + (ok ? 'ok' : 'bad') + '.wav';
  await d.core.invoke('initialize_audio_file', { filepath: file });
  // Two samples, 1.0 and 2.0, kept open: quitting must finalize them.
  await d.core.invoke('append_audio_data', { filepath: file, audioData: [0, 0, 128, 63, 0, 0, 0, 64] });
  await d.core.invoke('initialize_audio_file', { filepath: dir + '/page-ready.wav' });
})();
</script></body></html>
)html";

TEST(ApplicationSmoke, RealExecutableCallsHidesHandsOverAndQuits) {
  const fs::path build = std::getenv("HARKWELL_BUILD_DIR");
  const fs::path exe = build / "harkwell";
  std::random_device rd;
  const fs::path home = fs::temp_directory_path() / ("harkwell-app-smoke-" + std::to_string(rd()));
  fs::create_directories(home / "ui");
  fs::create_directories(home / "run");
  fs::create_directories(home / "out");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::string page = kPage;
  page.replace(page.find("@DIR@"), 5, "\"" + (home / "out").string() + "\"");
  std::ofstream(home / "ui" / "index.html") << page;

  // An X server of our own on a display number of our own.
  const int display_number = 200 + static_cast<int>(getpid() % 700);
  const std::string display_name = ":" + std::to_string(display_number);
  const pid_t xvfb = spawn({"Xvfb", display_name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {});
  ASSERT_GT(xvfb, 0);
  const fs::path x_socket = "/tmp/.X11-unix/X" + std::to_string(display_number);
  ASSERT_TRUE(eventually([&] { return fs::exists(x_socket); }, 30)) << "Xvfb did not start";
  Display* display = nullptr;
  ASSERT_TRUE(eventually([&] { return (display = XOpenDisplay(display_name.c_str())) != nullptr; }, 30));

  const std::vector<std::string> env = {
      "HOME=" + home.string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "XDG_RUNTIME_DIR=" + (home / "run").string(),
      "DISPLAY=" + display_name,
      "HARKWELL_UI_DIR=" + (home / "ui").string(),
      "NO_AT_BRIDGE=1",
  };
  const fs::path out = home / "out";
  const pid_t first = spawn({exe.string()}, env);
  ASSERT_GT(first, 0);

  EXPECT_TRUE(eventually([&] { return fs::exists(out / "page-ready.wav") || !running(first); }));
  EXPECT_TRUE(fs::exists(out / "page-ok.wav")) << "the page's calls did not answer as expected";

  Window main = 0;
  EXPECT_TRUE(eventually([&] { return (main = find_window(display, "Harkwell")) != 0; }, 30));
  if (main) {
    EXPECT_TRUE(viewable(display, main));
    request_close(display, main);
    EXPECT_TRUE(eventually([&] { return !viewable(display, main); }, 30)) << "the close request did not hide";
  }
  EXPECT_TRUE(running(first)) << "closing the window ended the application";

  // A second launch hands its link over and ends; the window comes back.
  const pid_t second = spawn({exe.string(), "harkwell://open/note"}, env);
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(out / "link-harkwell%3A%2F%2Fopen%2Fnote.wav"); }, 60));
  if (main) EXPECT_TRUE(eventually([&] { return viewable(display, main); }, 30)) << "the window stayed hidden";

  kill(first, SIGTERM);
  EXPECT_EQ(wait_exit(first), 0);
  // The quit finalized the open microphone file: sizes written, both samples kept.
  const std::string wav = read_file(out / "page-ok.wav");
  ASSERT_EQ(wav.size(), 68u + 8u);
  EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);
  EXPECT_EQ(u32_at(wav, 64), 8u);
  float samples[2];
  std::memcpy(samples, wav.data() + 68, 8);
  EXPECT_EQ(samples[0], 1.0f);
  EXPECT_EQ(samples[1], 2.0f);

  XCloseDisplay(display);
  kill(xvfb, SIGTERM);
  wait_exit(xvfb);
  fs::remove_all(home);
}

// A context that cannot be built ends start-up before any window: code 101 and one line
// saying why (naming the setting, never its value).
TEST(ApplicationSmoke, BrokenSettingsEndStartUpWithCode101) {
  std::random_device rd;
  const fs::path home = fs::temp_directory_path() / ("harkwell-app-broken-" + std::to_string(rd()));
  fs::create_directories(home / "config" / "com.olvenmark.harkwell");
  std::ofstream(home / "config" / "com.olvenmark.harkwell" / "settings.json") << R"({"google_client_secret": ["hunter2"]})";
  const pid_t app = spawn({(fs::path(std::getenv("HARKWELL_BUILD_DIR")) / "harkwell").string()},
                          {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                           "XDG_DATA_HOME=" + (home / "data").string(), "DISPLAY=:0"},
                          (home / "stderr.txt").string());
  ASSERT_GT(app, 0);
  EXPECT_EQ(wait_exit(app), 101);
  const std::string err = read_file(home / "stderr.txt");
  EXPECT_EQ(err.rfind("failed to create the generated context: ", 0), 0u) << err;
  EXPECT_NE(err.find("google_client_secret"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
  fs::remove_all(home);
}

}  // namespace

// The real `harkwell` executable on an X server of its own: a page of ours calls the
// application's commands, a close request only hides the window, a second launch with a
// link hands it over (exit 0) and brings the window back, and SIGTERM quits with code 0
// after the open microphone file has been finalized.
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) must come after the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace harkwell::test_support;
using std::chrono::seconds;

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

// Sends close requests until `done` holds. What a close does depends on what the application
// knows of the tray host at that moment, so this waits exactly until it has heard of a host
// appearing or going; the closes before that are answered the old way, harmlessly while the
// page records. After each close it waits for `done`, or for `answered_before` (the old
// answer, when it shows), or a short while when the old answer shows nothing.
bool close_until(Display* display, Window w, const std::function<bool()>& done,
                 const std::function<bool()>& answered_before = {}) {
  using clock = std::chrono::steady_clock;
  const auto until = clock::now() + seconds(30);
  while (clock::now() < until) {
    request_close(display, w);
    const auto next = clock::now() + (answered_before ? seconds(30) : std::chrono::milliseconds(300));
    while (clock::now() < next) {
      if (done()) return true;
      if (answered_before && answered_before()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return done();
}

// How many times the application said it minimized instead of closing (on its standard error,
// as no notification server is on the test's bus).
std::size_t minimized_notices(const fs::path& stderr_file) {
  const std::string err = read_file(stderr_file);
  std::size_t count = 0;
  for (auto at = err.find("Harkwell was minimized, not closed."); at != std::string::npos;
       at = err.find("Harkwell was minimized, not closed.", at + 1)) {
    ++count;
  }
  return count;
}

// A session bus of our own (dbus-daemon with a configuration of ours), ended with the test.
struct PrivateBus {
  Process daemon;
  std::string address;
  explicit PrivateBus(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (dir / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    daemon = spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"}, {},
                   {.capture_output = true, .stderr_file = {}});
    std::string buffer;
    read_line(daemon, buffer, address, std::chrono::steady_clock::now() + seconds(30));
  }
  ~PrivateBus() {
    if (daemon.pid > 0) {
      kill(daemon.pid, SIGTERM);
      wait_exit(daemon);
    }
  }
  std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address; }
};

// The StatusNotifier watcher stand-in with a registered host; "ready" once its name is owned.
Process start_tray_host(const PrivateBus& bus) {
  const fs::path exe = fs::path(std::getenv("HARKWELL_BUILD_DIR")) / "tests/shell/sni_standin";
  Process host = spawn({exe.string()}, {bus.env()}, {.capture_output = true, .stderr_file = {}});
  std::string buffer, line;
  if (host.pid > 0) read_line(host, buffer, line, std::chrono::steady_clock::now() + seconds(30));
  EXPECT_EQ(line, "ready") << "the tray host stand-in did not start";
  return host;
}

// An X server of our own on a display number of our own (`salt` keeps the tests of one
// process apart), with a connection to it; both end with this.
class XServer {
 public:
  explicit XServer(int salt, const char* screen = "1280x1024x24") {
    // Other suites run X servers meanwhile: a number in use would leave ours unstarted and the
    // test talking to theirs, so a number is ours only once our server answers on it.
    for (int attempt = 0; attempt < 50 && !display_; ++attempt) {
      const int number = 200 + static_cast<int>((getpid() + salt + 7 * attempt) % 700);
      if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
      name_ = ":" + std::to_string(number);
      process_ = spawn({"Xvfb", name_, "-screen", "0", screen, "-nolisten", "tcp"}, {});
      if (process_.pid <= 0) return;
      eventually([&] { return !running(process_) || (display_ = XOpenDisplay(name_.c_str())) != nullptr; }, seconds(30));
      if (display_ && !running(process_)) {
        XCloseDisplay(display_);
        display_ = nullptr;
      }
      if (!display_) {
        if (running(process_)) kill(process_.pid, SIGTERM);
        wait_exit(process_);
        process_ = {};
      }
    }
  }
  ~XServer() {
    if (display_) XCloseDisplay(display_);
    if (process_.pid > 0) {
      kill(process_.pid, SIGTERM);
      wait_exit(process_);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  Display* display() const { return display_; }  // null when the server did not start
  std::string env() const { return "DISPLAY=" + name_; }

 private:
  std::string name_;
  Process process_;
  Display* display_ = nullptr;
};

// The application's environment on the scratch home, display and bus, serving the test page.
std::vector<std::string> app_env(const ScratchHome& home, const XServer& x, const PrivateBus& bus) {
  std::vector<std::string> env = home.env();
  env.push_back(x.env());
  env.push_back("HARKWELL_UI_DIR=" + (home / "ui").string());
  env.push_back(bus.env());
  return env;
}

const char* kPage = R"html(<!doctype html>
<html><head><title>shell smoke</title></head><body><script>
(async () => {
  const d = window.__DESKTOP__;
  const dir = @DIR@;
  @TRAY@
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

// Serves kPage from home/ui; its recordings go where the application's commands may write,
// a folder in its data folder, which this returns. `tray`: the page makes its tray icon first.
fs::path write_page(const ScratchHome& home, bool tray = true) {
  fs::create_directories(home / "ui");
  const fs::path out = home / "data" / "com.olvenmark.harkwell" / "out";
  fs::create_directories(out);
  std::string page = kPage;
  page.replace(page.find("@DIR@"), 5, "\"" + out.string() + "\"");
  page.replace(page.find("@TRAY@"), 6,
               tray ? "await d.core.invoke('plugin:tray|new', { options: { id: 'main-tray', tooltip: 'Harkwell' } });" : "");
  std::ofstream(home / "ui" / "index.html") << page;
  return out;
}

TEST(ApplicationSmoke, RealExecutableCallsHidesHandsOverAndQuits) {
  const fs::path exe = fs::path(std::getenv("HARKWELL_BUILD_DIR")) / "harkwell";
  const ScratchHome home("app-smoke");
  const fs::path out = write_page(home);
  const XServer x(0);
  Display* display = x.display();
  ASSERT_TRUE(display) << "Xvfb did not start";

  // A tray host is present: a close only hides.
  PrivateBus bus(home / "bus");
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  Process tray_host = start_tray_host(bus);

  const std::vector<std::string> env = app_env(home, x, bus);
  Process first = spawn({exe.string()}, env);
  ASSERT_GT(first.pid, 0);

  EXPECT_TRUE(eventually([&] { return fs::exists(out / "page-ready.wav") || !running(first); }));
  EXPECT_TRUE(fs::exists(out / "page-ok.wav")) << "the page's calls did not answer as expected";

  Window main = 0;
  EXPECT_TRUE(eventually([&] { return (main = find_window(display, "Harkwell")) != 0; }, seconds(30)));
  if (main) {
    EXPECT_TRUE(viewable(display, main));
    EXPECT_TRUE(close_until(display, main, [&] { return !viewable(display, main); })) << "the close request did not hide";
  }
  EXPECT_TRUE(running(first)) << "closing the window ended the application";

  // A second launch hands its link over and ends; the window comes back.
  Process second = spawn({exe.string(), "harkwell://open/note"}, env);
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(wait_exit(second), 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(out / "link-harkwell%3A%2F%2Fopen%2Fnote.wav"); }, seconds(60)));
  if (main) {
    EXPECT_TRUE(eventually([&] { return viewable(display, main); }, seconds(30))) << "the window stayed hidden";
  }

  kill(first.pid, SIGTERM);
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

  kill(tray_host.pid, SIGTERM);
  wait_exit(tray_host);
}

// Starts the application whose page (write_page) keeps a microphone file open, its standard
// error into `stderr_file`; answers its window once the page is ready (0 if none showed).
Window start_recording_app(Process& app, const ScratchHome& home, const fs::path& out, const XServer& x,
                           const PrivateBus& bus, const fs::path& stderr_file) {
  const fs::path exe = fs::path(std::getenv("HARKWELL_BUILD_DIR")) / "harkwell";
  app = spawn({exe.string()}, app_env(home, x, bus), {.stderr_file = stderr_file});
  if (app.pid <= 0) return 0;
  EXPECT_TRUE(eventually([&] { return fs::exists(out / "page-ready.wav") || !running(app); }));
  Window main = 0;
  eventually([&] { return (main = find_window(x.display(), "Harkwell")) != 0; }, seconds(30));
  return main;
}

// A close of the recording window with no icon to bring it back: minimized (and said), never hidden.
void expect_close_minimizes(Display* display, Window main, const fs::path& stderr_file) {
  const std::size_t before = minimized_notices(stderr_file);
  request_close(display, main);
  EXPECT_TRUE(eventually([&] { return minimized_notices(stderr_file) == before + 1; }, seconds(30)))
      << read_file(stderr_file);
  EXPECT_TRUE(viewable(display, main)) << "the window went out of reach";
}

// Without a StatusNotifier host the tray icon shows nowhere: a close then quits as the tray's
// Quit does, except while a meeting is being recorded (the page keeps a microphone file
// open): then the application goes on. A host that appears brings back the hiding; one that
// goes away ends it again. (The close that quits is checked in the real-window suite.)
TEST(ApplicationSmoke, CloseFollowsTheTrayHost) {
  const ScratchHome home("app-trayhost");
  const fs::path out = write_page(home);
  PrivateBus bus(home / "bus");
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";

  const XServer x(170);
  Display* display = x.display();
  ASSERT_TRUE(display) << "Xvfb did not start";

  const fs::path stderr_file = home / "stderr.txt";
  Process app;
  const Window main = start_recording_app(app, home, out, x, bus, stderr_file);
  ASSERT_NE(main, 0u) << "no window";

  // No host yet: the close leaves the recording window minimized (and says so).
  expect_close_minimizes(display, main, stderr_file);

  // A host appears: a close hides, once the application has heard of it. Each close before
  // that has printed its notice before the next is sent.
  Process host = start_tray_host(bus);
  std::size_t notices = 1;
  EXPECT_TRUE(close_until(
      display, main, [&] { return !viewable(display, main); },
      [&] {
        const std::size_t now = minimized_notices(stderr_file);
        return now > notices ? (notices = now, true) : false;
      }))
      << "the close request did not hide";
  EXPECT_TRUE(running(app)) << "closing the window ended the application while a tray host was there";

  // The host goes away: once the application has heard of it, a close does not end the
  // recording the page keeps open (the hidden window only takes closes as before until then).
  kill(host.pid, SIGTERM);
  wait_exit(host);
  EXPECT_TRUE(close_until(display, main, [&] { return minimized_notices(stderr_file) > notices; }))
      << "no close was taken for one without a tray host";
  EXPECT_TRUE(running(app)) << "a close without a tray host ended a recording";
  kill(app.pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !running(app); }, seconds(60)));
  EXPECT_EQ(wait_exit(app), 0);
  const std::string wav = read_file(out / "page-ok.wav");
  ASSERT_EQ(wav.size(), 68u + 8u);
  EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);

}

// A panel is there, but our page made no tray icon: nothing could bring a hidden window
// back, so a close during a recording minimizes it as without any panel.
TEST(ApplicationSmoke, CloseTrustsOurOwnIconNotThePanel) {
  const ScratchHome home("app-noicon");
  const fs::path out = write_page(home, false);
  PrivateBus bus(home / "bus");
  ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
  Process host = start_tray_host(bus);
  const XServer x(340);
  Display* display = x.display();
  ASSERT_TRUE(display) << "Xvfb did not start";

  const fs::path stderr_file = home / "stderr.txt";
  Process app;
  const Window main = start_recording_app(app, home, out, x, bus, stderr_file);
  ASSERT_NE(main, 0u) << "no window";
  expect_close_minimizes(display, main, stderr_file);
  EXPECT_TRUE(running(app));
  kill(app.pid, SIGTERM);
  EXPECT_EQ(wait_exit(app), 0);
  kill(host.pid, SIGTERM);
  wait_exit(host);
}

// A context that cannot be built ends start-up before any window: code 101 and one line
// saying why (naming the setting, never its value).
TEST(ApplicationSmoke, BrokenSettingsEndStartUpWithCode101) {
  const ScratchHome home("app-broken");
  fs::create_directories(home / "config" / "com.olvenmark.harkwell");
  std::ofstream(home / "config" / "com.olvenmark.harkwell" / "settings.json") << R"({"google_client_secret": ["hunter2"]})";
  std::vector<std::string> env = home.env();
  env.push_back("DISPLAY=:0");
  env.push_back("HARKWELL_NO_ERROR_DIALOG=1");
  Process app = spawn({(fs::path(std::getenv("HARKWELL_BUILD_DIR")) / "harkwell").string()}, env,
                      {.stderr_file = home / "stderr.txt"});
  ASSERT_GT(app.pid, 0);
  EXPECT_EQ(wait_exit(app), 101);
  const std::string err = read_file(home / "stderr.txt");
  // The file's problem first, then what it stopped.
  EXPECT_EQ(err.rfind((home / "config" / "com.olvenmark.harkwell" / "settings.json").string() + ": `google_client_secret`", 0), 0u) << err;
  EXPECT_NE(err.find(" (Harkwell cannot start)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

// A settings file with a syntax error: the line names the file, line and column; with a
// display the same message waits in a dialog, and closing it ends with the same code.
TEST(ApplicationSmoke, SettingsSyntaxErrorIsShownInADialog) {
  const ScratchHome home("app-dialog");
  const fs::path settings = home / "config" / "com.olvenmark.harkwell" / "settings.json";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings) << "{\n  \"auth_url\": \"https://a.example\",\n  \"terms_url\" \"x\"\n}\n";

  const XServer x(350, "800x600x24");
  Display* display = x.display();
  ASSERT_TRUE(display) << "Xvfb did not start";

  std::vector<std::string> env = home.env();
  env.push_back(x.env());
  Process app = spawn({(fs::path(std::getenv("HARKWELL_BUILD_DIR")) / "harkwell").string()}, env,
                      {.stderr_file = home / "stderr.txt"});
  ASSERT_GT(app.pid, 0);
  Window dialog = 0;
  EXPECT_TRUE(eventually([&] { return (dialog = find_window(display, "Harkwell")) != 0 || !running(app); }, seconds(60)));
  EXPECT_NE(dialog, 0u) << "no dialog";
  EXPECT_TRUE(running(app)) << "ended without waiting for the dialog";
  if (dialog) {
    EXPECT_TRUE(eventually([&] { return viewable(display, dialog); }, seconds(30)));
    request_close(display, dialog);
  }
  EXPECT_EQ(wait_exit(app), 101);
  const std::string err = read_file(home / "stderr.txt");
  EXPECT_NE(err.find(settings.string() + ", line 3, column 17: not valid JSON (syntax error while parsing object separator"), std::string::npos) << err;

}

// --help, --version and unknown options are answered by the executable alone: nothing is
// started, no instance is contacted (nothing appears in the runtime or per-user folders).
TEST(ApplicationOptions, HelpVersionAndUnknownOptions) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> out, err;
  } cases[] = {
      {{"--help"}, 0, {"Usage: harkwell [harkwell://LINK]", "HARKWELL_<KEY>", "XDG_CONFIG_HOME"}, {}},
      {{"harkwell://open/note", "--version"}, 0, {"Harkwell 2.0.3\n"}, {}},
      {{"--frobnicate"}, 2, {}, {"harkwell: unknown option '--frobnicate'", "Usage: harkwell"}},
  };
  const fs::path exe = fs::path(std::getenv("HARKWELL_BUILD_DIR")) / "harkwell";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const ScratchHome home("app-options");
    std::vector<std::string> argv = {exe.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = home.env();
    env.push_back("DISPLAY=");
    const std::string shell_line = "exec 1>'" + (home / "out.txt").string() + "'; exec \"$@\"";
    std::vector<std::string> sh = {"sh", "-c", shell_line, "sh"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    Process app = spawn(sh, env, {.stderr_file = home / "err.txt"});
    ASSERT_GT(app.pid, 0);
    EXPECT_EQ(wait_exit(app), c.code);
    const std::string out = read_file(home / "out.txt"), err = read_file(home / "err.txt");
    for (const auto& want : c.out) EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
    for (const auto& want : c.err) EXPECT_NE(err.find(want), std::string::npos) << want << " in\n" << err;
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    }
    EXPECT_TRUE(fs::is_empty(home / "run")) << "something was started or contacted";
    EXPECT_FALSE(fs::exists(home / "config") || fs::exists(home / "data")) << "start-up ran";
  }
}

}  // namespace

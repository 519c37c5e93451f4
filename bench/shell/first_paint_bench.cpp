// Time from start to the first painted page: the real window (build/harkwell, a first-time user
// who lands on the sign-in page) beside a bare WebKitGTK window showing a static page. Each
// start gets a fresh Xvfb and session bus, the order of the two alternates from round to round
// (the second start of a pair is faster: caches), and the bare window gets the engine variables
// the application sets for itself on this machine, so both draw the same way. "Painted" is the
// first screen sample with text on it (many distinct colours; an empty window is one colour on
// the black root).
// Run by hand: build/bench/first_paint_bench [rounds, default 10] [application, default build/harkwell]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "src/lib/engine_environment.h"
#include "tests/support/process.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using harkwell::test_support::Process;
using harkwell::test_support::ScratchHome;

namespace {

// What to end when the benchmark is interrupted.
volatile pid_t g_xvfb = -1;
volatile pid_t g_child = -1;

void on_interrupt(int) {
  if (g_child > 0) kill(-g_child, SIGTERM);
  if (g_xvfb > 0) kill(-g_xvfb, SIGTERM);
  _exit(130);
}

constexpr const char* kStaticPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>bare</title>
<style>body{font-family:sans-serif;margin:40px}h1{font-size:28px}</style></head>
<body><h1>Welcome to a static page</h1><p>Some words to paint, like the first page of an application.</p>
<button>Continue</button></body></html>)";

int bare_window(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kStaticPage, "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

// With HARKWELL_BENCH_SHOT=<file.ppm> the painted frame is written there, to check what counted.
void save_frame(XImage* image, int w, int h) {
  const char* file = std::getenv("HARKWELL_BENCH_SHOT");
  if (!file) return;
  if (FILE* f = std::fopen(file, "wb")) {
    std::fprintf(f, "P6 %d %d 255\n", w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                      static_cast<unsigned char>(p)};
        std::fwrite(rgb, 1, 3, f);
      }
    std::fclose(f);
  }
}

bool painted(Display* display) {
  const int w = DisplayWidth(display, 0), h = DisplayHeight(display, 0);
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, w, h, AllPlanes, ZPixmap);
  if (!image) return false;
  std::unordered_set<unsigned long> colours;
  for (int y = 0; y < h && colours.size() < 24; y += 2)
    for (int x = 0; x < w && colours.size() < 24; x += 2) colours.insert(XGetPixel(image, x, y));
  const bool yes = colours.size() >= 24;
  if (yes) save_frame(image, w, h);
  XDestroyImage(image);
  return yes;
}

// Seconds from the spawn to the first painted sample; negative when nothing painted in 60 s.
double time_to_paint(Display* display, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  const auto start = steady_clock::now();
  Process p = harkwell::test_support::spawn(argv, env, {.own_group = true, .stderr_file = "/dev/null"});
  g_child = p.pid;
  double seconds = -1;
  while (steady_clock::now() - start < std::chrono::seconds(60) && harkwell::test_support::running(p)) {
    if (painted(display)) {
      seconds = duration<double>(steady_clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  kill(-p.pid, SIGTERM);
  if (!harkwell::test_support::eventually([&] { return !harkwell::test_support::running(p); }, std::chrono::seconds(10)))
    kill(-p.pid, SIGKILL);
  harkwell::test_support::wait_exit(p);
  harkwell::test_support::eventually([&] { return !painted(display); }, std::chrono::seconds(10));
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// An Xvfb and a session bus of their own (a desktop session has a bus: the single-instance
// check, the tray and the notifications use it), ended with this.
class Desktop {
 public:
  explicit Desktop(int number) : name_(":" + std::to_string(number)) {
    xvfb_ = harkwell::test_support::spawn({"Xvfb", name_, "-screen", "0", "1280x800x24", "-br", "-nolisten", "tcp"}, {},
                                          {.own_group = true, .stderr_file = "/dev/null"});
    g_xvfb = xvfb_.pid;
    harkwell::test_support::eventually([&] { return (display_ = XOpenDisplay(name_.c_str())) != nullptr; },
                                       std::chrono::seconds(30));
    bus_ = harkwell::test_support::spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {},
                                         {.capture_output = true, .own_group = true, .stderr_file = "/dev/null"});
    std::string buffer;
    harkwell::test_support::read_line(bus_, buffer, bus_address_, steady_clock::now() + seconds(20));
  }
  ~Desktop() {
    if (display_) XCloseDisplay(display_);
    for (Process* p : {&bus_, &xvfb_}) {
      if (p->pid <= 0) continue;
      kill(-p->pid, SIGTERM);
      harkwell::test_support::wait_exit(*p);
    }
    g_xvfb = -1;
  }
  bool ok() const { return display_ && !bus_address_.empty(); }
  Display* display() const { return display_; }
  std::vector<std::string> env(const ScratchHome& home) const {
    std::vector<std::string> env = home.env();
    env.push_back("DISPLAY=" + name_);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    return env;
  }

 private:
  std::string name_;
  Process xvfb_, bus_;
  Display* display_ = nullptr;
  std::string bus_address_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--bare") return bare_window(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path app = argc > 2 ? fs::path(argv[2]) : self.parent_path().parent_path() / "harkwell";
  signal(SIGINT, on_interrupt);
  signal(SIGTERM, on_interrupt);

  // What the application would set for its engine here, given to the bare window as well.
  std::vector<std::string> engine;
  if (harkwell::shell::software_gl_only(harkwell::shell::gl_facts())) {
    for (const auto& [name, value] : harkwell::shell::software_rendering_variables()) {
      if (!std::getenv(name.c_str())) engine.push_back(name + "=" + value);
    }
  }
  std::string listed;
  for (const std::string& variable : engine) listed += (listed.empty() ? "" : " ") + variable;
  std::printf("engine variables for both windows: %s\n", listed.empty() ? "none" : listed.c_str());

  const int number = 300 + static_cast<int>(getpid() % 600);
  auto start = [&](bool bare) {
    Desktop desktop(number);
    if (!desktop.ok()) {
      std::fprintf(stderr, "Xvfb or dbus-daemon did not start\n");
      std::exit(1);
    }
    ScratchHome home("first-paint");
    std::vector<std::string> env = desktop.env(home);
    env.insert(env.end(), engine.begin(), engine.end());
    return time_to_paint(desktop.display(), bare ? std::vector<std::string>{self.string(), "--bare"}
                                                 : std::vector<std::string>{app.string()}, env);
  };
  std::vector<double> bare, real, diff;
  for (int r = 0; r < rounds; ++r) {
    const bool bare_first = r % 2 == 0;
    double b, h;
    if (bare_first) {
      b = start(true);
      h = start(false);
    } else {
      h = start(false);
      b = start(true);
    }
    bare.push_back(b);
    real.push_back(h);
    diff.push_back(h - b);
    std::printf("round %d (%s first): bare window %.3f s, harkwell %.3f s, difference %+.3f s\n", r + 1,
                bare_first ? "bare" : "harkwell", b, h, h - b);
    std::fflush(stdout);
  }
  std::printf("first paint, median of %d: bare window %.3f s, harkwell %.3f s, difference %.3f s "
              "(median of the pairs' differences %.3f s; goal <= 0.150 s)\n",
              rounds, median(bare), median(real), median(real) - median(bare), median(diff));
  return 0;
}

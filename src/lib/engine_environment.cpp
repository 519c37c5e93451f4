#include "src/lib/engine_environment.h"

#include "platform/desktop/services/services.h"
#include "platform/wasapi/audio_layer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace harkwell::shell {

namespace fs = std::filesystem;

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Render nodes of drivers that draw nothing (a GEM allocator, a virtual display) do not count.
bool drawing_driver(const fs::path& node) {
  std::error_code ec;
  const fs::path driver = fs::read_symlink(fs::path("/sys/class/drm") / node.filename() / "device/driver", ec);
  const std::string name = ec ? std::string() : driver.filename().string();
  return name != "vgem" && name != "vkms";
}

}  // namespace

GlFacts gl_facts() {
  GlFacts facts;
  facts.libgl_always_software = env_text("LIBGL_ALWAYS_SOFTWARE");
  facts.gallium_driver = env_text("GALLIUM_DRIVER");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    if (!entry.path().filename().string().starts_with("renderD") || !drawing_driver(entry.path())) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;  // not ours to use (no access to the render group)
    ::close(fd);
    facts.gpu_render_node = true;
    break;
  }
  return facts;
}

bool software_gl_only(const GlFacts& facts) {
  const std::string_view forced = facts.libgl_always_software;
  if (!forced.empty() && forced != "0" && forced != "false") return true;
  const std::string_view driver = facts.gallium_driver;
  if (driver == "llvmpipe" || driver == "softpipe" || driver == "swr") return true;
  return !facts.gpu_render_node;
}

std::vector<std::pair<std::string, std::string>> software_rendering_variables() {
  // Rasterising the tiles through software GL first needs a GL context and holds the first paint
  // back by about 0.4 s. Compositing the layers through it costs 40-100 ms of CPU a frame while
  // a long list scrolls (and as much again in the X server), where drawing the page straight
  // into the window costs 15-20 ms.
  return {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
}

std::optional<int> run_in_child(const std::function<int()>& job, std::chrono::milliseconds limit) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    int code = 125;
    try {
      code = job();
    } catch (...) {
    }
    ::_exit(code);  // nothing of this process's exit runs twice
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 || std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    ::usleep(2000);
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

namespace {

// WebKit plays a page's audio through GStreamer, which picks PulseAudio's sink first. On a sound
// server without any output device that sink never starts, and the page that created an
// AudioContext stops answering. Then the web processes are told to pass over the sound server's
// sinks: GStreamer falls back to a silent sink that keeps time, so audio contexts run (the
// level bars and the microphone capture among them). The sound server is asked from a child
// process, so that this one still has a single thread when the variables are set.
void avoid_a_sound_server_without_output() {
  if (std::getenv("GST_PLUGIN_FEATURE_RANK")) return;  // the person's own choice (no probe needed)
  constexpr int kNoOutput = 3;
  const auto answer = run_in_child(
      [] {
        try {
          wasapi::initialize();
          wasapi::DeviceEnumerator::create().default_audio_endpoint(wasapi::DataFlow::Render, wasapi::Role::Console);
          return 0;
        } catch (const std::exception& e) {
          // No server at all: GStreamer finds no server either and falls back by itself.
          return std::string_view(e.what()).find("No default output device") != std::string_view::npos ? kNoOutput : 0;
        }
      },
      std::chrono::seconds(2));  // a sound server that does not answer is not waited for
  if (answer != kNoOutput) return;
  std::fprintf(stderr, "The sound server has no output device: pages play their audio silently.\n");
  services::set_engine_variable("GST_PLUGIN_FEATURE_RANK", "pulsesink:NONE,alsasink:NONE,pipewiresink:NONE");
}

}  // namespace

void set_engine_environment() {
  // Where GL would be a software driver (no GPU: virtual machines, remote and software-rendered
  // desktops), pages are drawn on the CPU directly instead.
  if (software_gl_only(gl_facts())) {
    for (const auto& [name, value] : software_rendering_variables()) services::set_engine_variable(name, value);
  }
  avoid_a_sound_server_without_output();
}

}  // namespace harkwell::shell

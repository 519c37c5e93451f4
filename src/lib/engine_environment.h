// The environment of the web engine's own processes (page rendering, media), which they take
// from this process when the window starts them. Decided and set before this process starts
// any thread: setenv is unsafe while another thread may read the environment. The person's
// own setting of a variable always stays.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harkwell::shell {

// What decides how the engine would rasterise its pages.
struct GlFacts {
  bool gpu_render_node = false;       // a render node of a real GPU that this account may open
  std::string libgl_always_software;  // Mesa's LIBGL_ALWAYS_SOFTWARE, as set
  std::string gallium_driver;         // Mesa's GALLIUM_DRIVER, as set
};

// Reads the facts of this machine: /dev/dri render nodes and their drivers, Mesa's variables.
GlFacts gl_facts();

// True where GL would be a software driver (llvmpipe and the like) or not there at all: drawing
// the tiles on the CPU directly is then faster than through that GL, and never slower.
bool software_gl_only(const GlFacts& facts);

// The engine variables (name, value) for a machine whose GL is software only: pages drawn on the
// CPU straight into the window, with no GL compositing of layers.
std::vector<std::pair<std::string, std::string>> software_rendering_variables();

// Runs `job` in a child process and answers its exit code, or nullopt when it did not end
// within `limit` (it is killed) or ended by a signal. The caller's environment and threads
// are untouched; call it while this process has one thread.
std::optional<int> run_in_child(const std::function<int()>& job, std::chrono::milliseconds limit);

// Sets the engine variables this machine needs; call before any thread starts.
void set_engine_environment();

}  // namespace harkwell::shell

// Child processes for the tests that run real executables: start, read, wait, and a home
// of their own so that nothing they write lands in the user's folders.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::test_support {

struct Process {
  pid_t pid = -1;  // -1 when it could not start
  int out = -1;    // its standard output, when captured
};

struct SpawnOptions {
  bool capture_output = false;         // standard output through a pipe, for read_line
  bool own_group = false;              // a process group of its own, so a hang guard can end it with what it started
  std::filesystem::path stderr_file;   // standard error goes here when given
};

// Starts argv[0] (looked up on PATH) with extra_env ahead of this process's environment.
Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              const SpawnOptions& options = {});

// The exit code, or 128 + the signal that ended it; closes the captured output.
int wait_exit(Process& p);

// True while the process has not ended (an ended one is reaped).
bool running(const Process& p);

// Reads one line of captured output; false at its end or once `until` has passed.
bool read_line(const Process& p, std::string& buffer, std::string& line, std::chrono::steady_clock::time_point until);

// Polls until the condition holds; the limit only keeps a broken run from hanging.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(120));

// A scratch folder standing in for the user's home: the per-user folders below it and a
// private runtime folder. Removed when this goes.
class ScratchHome {
 public:
  explicit ScratchHome(std::string_view name);
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }
  // HOME and the XDG folders pointing here, without the accessibility bus.
  std::vector<std::string> env() const;

 private:
  std::filesystem::path path_;
};

// The processor time a process has used so far, in seconds.
double cpu_seconds(pid_t pid);

}  // namespace harkwell::test_support

/*
 * Runs programs as child processes in a throwaway home folder and observes them through their
 * output, exit status and processor time. A test typically passes a ScratchHome's env() to spawn,
 * reads lines with a deadline, and collects the child with wait_exit, which also closes the pipe.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace harkwell::test_support {

namespace fs = std::filesystem;

Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
              const SpawnOptions& options) {
  int fds[2] = {-1, -1};
  if (options.capture_output && pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
  }
  if (!options.stderr_file.empty())
    posix_spawn_file_actions_addopen(&actions, 2, options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child lead a group numbered by its own pid, so a signal to that group also
  // reaches descendants that stay in it.
  if (options.own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  // The extra entries go first because getenv returns the first match, so they win over inherited
  // ones.
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  std::vector<char*> env, args;
  // Pointers are taken only once the list is complete; growing it afterwards could move the
  // strings and leave them dangling.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_copy(argv);
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  Process p;
  if (posix_spawnp(&p.pid, args[0], &actions, &attr, args.data(), env.data()) != 0) p.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (options.capture_output) {
    // While the parent held the write end, reads would never report end of file after the child
    // exits.
    close(fds[1]);
    p.out = fds[0];
  }
  return p;
}

int wait_exit(Process& p) {
  int status = 0;
  waitpid(p.pid, &status, 0);
  if (p.out >= 0) close(p.out);
  p.out = -1;
  // Follows the shell's convention: a child killed by signal 9 gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool running(const Process& p) {
  int status = 0;
  // Zero means the child has not ended yet. Once it has, this call reaps it and consumes its exit
  // status.
  return waitpid(p.pid, &status, WNOHANG) == 0;
}

// Pass the same buffer on each call: after a chunk "a\nb" the line is "a", and "b" waits there for
// the next call. A line already buffered is returned even past the deadline.
bool read_line(const Process& p, std::string& buffer, std::string& line, std::chrono::steady_clock::time_point until) {
  while (true) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return true;
    }
    // Recomputed each round, so output trickling in cannot extend the deadline.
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

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

ScratchHome::ScratchHome(std::string_view name) {
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("harkwell-" + std::string(name) + "-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
  fs::remove_all(path_);
  fs::create_directories(path_ / "run");
  // The XDG rules require the runtime folder to be accessible to its owner alone.
  fs::permissions(path_ / "run", fs::perms::owner_all);
}

ScratchHome::~ScratchHome() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchHome::env() const {
  return {
      "HOME=" + path_.string(),
      "XDG_CONFIG_HOME=" + (path_ / "config").string(),
      "XDG_DATA_HOME=" + (path_ / "data").string(),
      "XDG_CACHE_HOME=" + (path_ / "cache").string(),
      "XDG_RUNTIME_DIR=" + (path_ / "run").string(),
      "NO_AT_BRIDGE=1",
  };
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself contain spaces or brackets, so counting starts
  // after the last ")", at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  // Fields 14 and 15 count clock ticks: 250 ticks at 100 per second are 2.5 s.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace harkwell::test_support

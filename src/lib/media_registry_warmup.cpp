#include "src/lib/media_registry_warmup.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace harkwell::shell {

namespace {

constexpr int kGoFd = 3;

[[noreturn]] void run_child(const MediaRegistryWarmup::Options& o, pid_t parent, int go) {
  // Gone with this application, even when it is killed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(MediaRegistryWarmup::kNotBegun);
  ::prctl(PR_SET_NAME, "media-warmup");
  // Holds none of the application's descriptors (a reader of its output sees the end with it).
  const int kept = ::fcntl(go, F_DUPFD, 64);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
  if (kept < 0 || ::dup2(kept, kGoFd) < 0) ::_exit(MediaRegistryWarmup::kNotBegun);
  ::close_range(kGoFd + 1, ~0U, 0);

  char byte = 0;
  ssize_t n;
  do n = ::read(kGoFd, &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(MediaRegistryWarmup::kNotBegun);

  ::signal(SIGALRM, SIG_DFL);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
  ::alarm(static_cast<unsigned>(o.limit.count()));  // its plugin scanner ends with it (its pipe closes)
  ::setpriority(PRIO_PROCESS, 0, o.nice);           // its scanner inherits this
  const auto settle = std::chrono::duration_cast<std::chrono::nanoseconds>(o.settle);
  timespec wait{static_cast<time_t>(settle.count() / 1'000'000'000), static_cast<long>(settle.count() % 1'000'000'000)};
  while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }

  void* library = ::dlopen(o.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) ::_exit(MediaRegistryWarmup::kNoLibrary);
  using InitCheck = int (*)(int*, char***, void**);
  auto init_check = reinterpret_cast<InitCheck>(::dlsym(library, "gst_init_check"));
  if (!init_check) ::_exit(MediaRegistryWarmup::kNoLibrary);
  // Loads the registry, checks it against the plugins on disk and writes it only when it
  // does not match them (or is missing), as the web process would.
  void* error = nullptr;
  ::_exit(init_check(nullptr, nullptr, &error) ? MediaRegistryWarmup::kDone : MediaRegistryWarmup::kInitFailed);
}

}  // namespace

MediaRegistryWarmup::MediaRegistryWarmup(Options options) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[1]);
    run_child(options, parent, pipe_fds[0]);
  }
  ::close(pipe_fds[0]);
  if (pid < 0) {
    ::close(pipe_fds[1]);
    return;
  }
  pid_ = pid;
  go_ = pipe_fds[1];
}

void MediaRegistryWarmup::begin() {
  if (go_ < 0 || reaper_.joinable()) return;
  const char byte = 1;
  if (::write(go_, &byte, 1) != 1) return;  // the child is gone already
  reaper_ = std::thread([this] { reap(); });
}

void MediaRegistryWarmup::reap() {
  siginfo_t info{};
  // Waited for without reaping, so that the pid stays the child's while a kill may come.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mutex_);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) code_ = WEXITSTATUS(status);
  ended_ = true;
}

std::optional<int> MediaRegistryWarmup::wait() {
  if (reaper_.joinable()) reaper_.join();
  std::lock_guard lock(mutex_);
  return code_;
}

MediaRegistryWarmup::~MediaRegistryWarmup() {
  if (pid_ < 0) return;
  if (reaper_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) ::kill(pid_, SIGKILL);
    }
    reaper_.join();
  } else {
    ::close(go_);  // the child reads the end and leaves
    go_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (go_ >= 0) ::close(go_);
}

}  // namespace harkwell::shell

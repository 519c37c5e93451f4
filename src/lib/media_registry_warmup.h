// The web engine plays media through GStreamer, whose first use in a home builds its plugin
// registry (~/.cache/gstreamer-1.0): seconds of work on the web process's main thread, when a
// note's player gets its recording. A child process of ours builds it first, at low priority,
// once the window's page has loaded; the web process then finds it valid and only reads it.
// A registry that is already valid is only read and checked, never rebuilt.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace harkwell::shell {

class MediaRegistryWarmup {
 public:
  struct Options {
    std::string library = "libgstreamer-1.0.so.0";
    int nice = 19;
    std::chrono::milliseconds settle{3000};  // from begin() to the work: the page paints first
    std::chrono::seconds limit{60};          // from begin() to the child's end, whatever it does
  };
  // The child's exit codes.
  static constexpr int kDone = 0;
  static constexpr int kNotBegun = 2;   // this side went (or gave up) before begin()
  static constexpr int kNoLibrary = 3;  // no GStreamer on this machine: nothing is done
  static constexpr int kInitFailed = 4;

  // Forks the child, which waits for begin(); call while this process has one thread. When
  // the fork fails nothing happens, now or later.
  MediaRegistryWarmup() : MediaRegistryWarmup(Options{}) {}
  explicit MediaRegistryWarmup(Options options);
  // A child still at work is killed: nothing outlives the application.
  ~MediaRegistryWarmup();
  MediaRegistryWarmup(const MediaRegistryWarmup&) = delete;
  MediaRegistryWarmup& operator=(const MediaRegistryWarmup&) = delete;

  // Lets the child start (main thread); later calls do nothing.
  void begin();
  // Waits for the child's end after begin(): its exit code, or nullopt when a signal ended
  // it (its time limit) or there was no child.
  std::optional<int> wait();
  pid_t pid() const { return pid_; }

 private:
  void reap();

  pid_t pid_ = -1;
  int go_ = -1;  // write end of the pipe the child waits on
  std::thread reaper_;
  std::mutex mutex_;
  bool ended_ = false;  // reaped: the pid may be another process's from then on
  std::optional<int> code_;
};

}  // namespace harkwell::shell

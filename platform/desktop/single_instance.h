// One instance per user: the first process holds a lock file and listens on a Unix-domain
// socket, both named after the identifier; a later process hands its working directory
// and arguments over and ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harkwell::desktop {

inline constexpr std::uint32_t kHandOverTag = 0x606;
// How long a second process waits for the first to take its hand-over.
inline constexpr std::chrono::milliseconds kHandOverWait{10'000};

struct HandOver {
  std::string cwd;
  std::vector<std::string> args;  // beginning with the second process's program path
};

// The hand-over text: the working directory, then "|" + each argument, then one NUL.
std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args);
// Reads up to the first NUL, replacing invalid UTF-8, and splits at every "|".
HandOver decode_handover(std::string_view data);

class SingleInstance {
 public:
  // NoAnswer: another instance holds the lock and its socket, but did not take the hand-over
  // within the wait (stopped or hung); this process should end with an error.
  enum class Outcome { First, HandedOver, RunAlone, NoAnswer };

  // The per-user folder for the lock and the socket ($XDG_RUNTIME_DIR or its fallback).
  static std::filesystem::path default_dir();

  // Becomes the first instance (the result then holds the lock), or hands cwd and args to
  // the first instance and waits until it has handled them (HandedOver), or, when the
  // first instance cannot be reached yet, lets this process run as a second full instance.
  // Connecting, sending and waiting for the answer together take at most `wait`.
  static std::unique_ptr<SingleInstance> acquire(const std::string& identifier, const std::vector<std::string>& args,
                                                 Outcome& outcome, const std::filesystem::path& dir = default_dir(),
                                                 std::chrono::milliseconds wait = kHandOverWait);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts answering hand-overs. handle runs on a listener thread, one hand-over at a time;
  // the sender is released when it returns. A peer gets 5 s to send its message. Without a
  // descriptor to accept it with, a peer waits in the queue while accepting pauses (200 ms at
  // a time, one line on standard error for the episode).
  void listen(std::function<void(HandOver)> handle);

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance() = default;
  void serve();

  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::filesystem::path lock_path_, socket_path_;
  std::function<void(HandOver)> handle_;
  std::thread thread_;
};

}  // namespace harkwell::desktop

// Calls that must never wait on a FIFO planted where a file of ours is expected: the call runs
// on a thread of its own, and one still waiting after a generous delay is released (the FIFO
// opened from both ends and drained) and reported, so a test of it never hangs. And the swaps
// a local process may make at such a name.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

namespace harkwell::test_support {

template <class F>
auto without_waiting_on(const std::filesystem::path& fifo, F&& call, const std::string& name) -> decltype(call()) {
  auto answer = std::async(std::launch::async, std::forward<F>(call));
  if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << name << ": still waiting on the FIFO after 60 s";
    // Opened read-write (which never waits) the FIFO releases a reader's open and a writer's;
    // closed again, it ends the reader's read and fails the writer's write (EPIPE, not a signal).
    ::signal(SIGPIPE, SIG_IGN);
    char sink[65536];
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      const int both = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      for (int i = 0; both >= 0 && i < 5; ++i) {
        while (::read(both, sink, sizeof sink) > 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (both >= 0) ::close(both);
    }
  }
  return answer.get();
}

// A FIFO made at `at` (the test fails when it cannot be).
inline void plant_fifo(const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; }

// What a local process may swap in for a file of ours after it was checked.
enum class Swap { Link, Fifo };

// Renames a link to `outside` (or a FIFO) onto `at`, in one step as a swap by rename does;
// false when it cannot be made.
inline bool swap_in(const std::filesystem::path& at, Swap what, const std::filesystem::path& outside) {
  const std::filesystem::path made = at.string() + ".swapped-in";
  std::error_code ec;
  std::filesystem::remove(made, ec);
  if (what == Swap::Link) {
    std::filesystem::create_symlink(outside, made, ec);
  } else if (::mkfifo(made.c_str(), 0600) != 0) {
    return false;
  }
  if (ec) return false;
  std::filesystem::rename(made, at, ec);
  return !ec;
}

}  // namespace harkwell::test_support

// Owned file descriptors, and whole reads and writes at an offset: the one way the file
// services, the WAV readers and writers, the speech store and the archive reader do
// positioned I/O. Plain POSIX; no state beyond the descriptor, so any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace harkwell::io {

// An owned file descriptor (-1: none), closed with its object.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int owned) : fd(owned) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd();
  int release() { return std::exchange(fd, -1); }
};

// The file ended before the whole size was read.
inline constexpr int kShortRead = -1;

// Exactly `size` bytes at `offset` (interrupted calls are retried): 0, kShortRead, or the
// errno of the failed read.
int read_exactly_at(int fd, void* out, std::size_t size, std::uint64_t offset);

// All of `size` bytes at `offset`: 0, or the errno of the failed write (ENOSPC for a write
// that took nothing).
int write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace harkwell::io

// Owned file descriptors, and whole reads and writes at an offset: the one way the file
// services, the WAV readers and writers, the speech store and the archive reader do
// positioned I/O. Plain POSIX; no state beyond the descriptor, so any thread may use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// Whether the last part of a name may be a symbolic link.
enum class Links { Refuse, Follow };

// A regular file opened once for `flags` (O_RDONLY, O_WRONLY | O_CREAT, ...; O_CLOEXEC is
// added), relative to `dir` (AT_FDCWD: the working folder). The open never waits: a FIFO or
// a device at the name opens at once and is refused, as is anything else that is not a
// regular file; what is then checked is the opened descriptor, so a name swapped later
// changes nothing. The descriptor is blocking again when returned. -1 with errno on refusal:
// ELOOP for a link when links are refused, EISDIR for a folder, EINVAL for anything else.
Fd open_regular(const char* path, int flags, Links links, int dir = -100 /* AT_FDCWD */, unsigned mode = 0600);

// The whole content of a regular file opened as open_regular opens it for reading, into
// `out`: 0, the errno of the refusal or of the failed read, or EFBIG past `max_bytes`.
int read_regular_file(const char* path, Links links, std::string& out, std::uint64_t max_bytes = UINT64_MAX);

// The file ended before the whole size was read.
inline constexpr int kShortRead = -1;

// Exactly `size` bytes at `offset` (interrupted calls are retried): 0, kShortRead, or the
// errno of the failed read.
int read_exactly_at(int fd, void* out, std::size_t size, std::uint64_t offset);

// All of `size` bytes at `offset`: 0, or the errno of the failed write (ENOSPC for a write
// that took nothing).
int write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace harkwell::io

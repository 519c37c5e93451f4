/*
 * Opens regular files without waiting at the name, and moves whole blocks of bytes at an offset,
 * looping until the full size is done. open_regular() does the checks and read_regular_file()
 * builds on it, while read_exactly_at() and write_all_at() work on a descriptor the caller already
 * holds. The opener reports failure through errno, the others through their return value.
 */
#include "platform/io/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace harkwell::io {

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

Fd open_regular(const char* path, int flags, Links links, int dir, unsigned mode) {
  // The header writes the default for dir as a plain -100; the build stops here if the platform's
  // value differs.
  static_assert(AT_FDCWD == -100);
  int how = flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == Links::Refuse) how |= O_NOFOLLOW;
  Fd file(::openat(dir, path, how, static_cast<mode_t>(mode)));
  if (file.fd < 0) return file;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return Fd();
  if (!S_ISREG(st.st_mode)) {
    // The assignment swaps, so the temporary closes the refused descriptor first; errno is set
    // after that, where close() can no longer change it.
    file = Fd();
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return file;
  }
  if (!(flags & O_NONBLOCK)) {
    const int status = ::fcntl(file.fd, F_GETFL);
    if (status < 0 || ::fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK) != 0) return Fd();
  }
  return file;
}

int read_regular_file(const char* path, Links links, std::string& out, std::uint64_t max_bytes) {
  const Fd file = open_regular(path, O_RDONLY, links);
  if (file.fd < 0) return errno;
  out.clear();
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // Checked before appending, so out stays within the limit: with 100000, a first block of 65536
    // is kept and a second one gives EFBIG.
    if (out.size() + static_cast<std::uint64_t>(n) > max_bytes) return EFBIG;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

int read_exactly_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* at = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return kShortRead;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

int write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  const auto* at = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, at, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    at += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace harkwell::io

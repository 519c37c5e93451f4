/*
 * Writes a file without a name in the target's folder and then puts it in place in one step.
 * create() opens the folder, refuses a target that is not a regular file and opens the unnamed
 * file; the caller writes through fd() and then calls commit(). Both work relative to the held
 * folder descriptor, so moving the folder in between does not matter.
 */
#include "platform/io/replacing_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace harkwell::io {

ReplacingFile ReplacingFile::create(const std::string& path, unsigned mode) {
  ReplacingFile f;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  f.name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (f.name_.empty() || f.name_ == "." || f.name_ == "..") {
    errno = path.empty() ? ENOENT : EISDIR;
    return f;
  }
  f.folder_ = Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (f.folder_.fd < 0) return f;
  struct stat st {};
  if (::fstatat(f.folder_.fd, f.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) {
      errno = S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return f;
    }
  } else if (errno != ENOENT) {
    // A missing target is fine; after another lookup error file_ is still empty and errno is the
    // one from fstatat().
    return f;
  }
  f.file_ = Fd(::openat(f.folder_.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode)));
  return f;
}

int ReplacingFile::commit() {
  if (file_.fd < 0) return EBADF;
  // An unnamed file gets a name only by a link; a link cannot replace, so it takes a private
  // name first and is then renamed over the target in one step.
  const std::string self = "/proc/self/fd/" + std::to_string(file_.fd);
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return errno;
    temp = "." + name_ + ".";
    // Low half of each byte first: 0x3a adds "a3", and eight bytes give sixteen digits.
    for (unsigned char b : random) temp += "0123456789abcdef"[b & 15], temp += "0123456789abcdef"[b >> 4];
    if (::linkat(AT_FDCWD, self.c_str(), folder_.fd, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == 15) return errno;
  }
  if (::renameat(folder_.fd, temp.c_str(), folder_.fd, name_.c_str()) != 0) {
    // Saved because the cleanup call may overwrite errno.
    const int err = errno;
    ::unlinkat(folder_.fd, temp.c_str(), 0);
    return err;
  }
  // Closes the descriptor, so a second commit() returns EBADF.
  file_ = Fd();
  return 0;
}

}  // namespace harkwell::io

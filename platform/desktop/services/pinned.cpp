// Opening what the fs scope admitted: the folder holding an entry is opened first and the
// scope decides on the path the kernel reports for that open folder, then the entry is
// reached relative to it without following a link. A link swapped in after the page's path
// was checked can so lead nowhere outside: a link in the folder part moves the open folder
// (and the scope refuses its real path), a link as the entry itself is read and its target
// checked the same way.
#include "platform/desktop/services/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace harkwell::services::detail {

namespace fs = std::filesystem;

std::function<void(const fs::path&)> before_open_for_tests;

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own limit

[[noreturn]] void fail(int err) { throw std::system_error(err, std::generic_category()); }

std::string link_text(const std::string& proc) {
  std::string out(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(proc.c_str(), out.data(), out.size());
    if (n < 0) fail(errno);
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

std::string link_at(int dir, const std::string& name) {
  std::string out(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), out.data(), out.size());
    if (n < 0) fail(errno);
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

}  // namespace

fs::path real_path_of(int fd) { return link_text("/proc/self/fd/" + std::to_string(fd)); }

std::string PinnedEntry::at() const { return "/proc/self/fd/" + std::to_string(dir.fd) + "/" + name; }

namespace {

// shown: the page's own path, named in the refusal.
PinnedEntry pin(ServiceContext& context, const fs::path& path, const fs::path& shown) {
  if (before_open_for_tests) before_open_for_tests(path);
  PinnedEntry e;
  fs::path parent = path.parent_path();
  e.name = path.filename().string();
  if (e.name.empty()) {  // the root folder itself
    parent = "/";
    e.name = ".";
  }
  e.dir.fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (e.dir.fd < 0) fail(errno);
  const fs::path real_parent = real_path_of(e.dir.fd);
  e.real = e.name == "." ? real_parent : real_parent / e.name;
  if (!context.fs_scope || !context.fs_scope(e.real)) throw ServiceError("forbidden path: " + shown.string());
  return e;
}

}  // namespace

PinnedEntry pin_entry(ServiceContext& context, const fs::path& path) { return pin(context, path, path); }

Fd open_in_scope(ServiceContext& context, const fs::path& path, int flags, mode_t mode) {
  fs::path want = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    PinnedEntry e = pin(context, want, path);
    Fd fd;
    fd.fd = ::openat(e.dir.fd, e.name.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd.fd < 0) {
      // A link as the entry fails with ELOOP, or with ENOTDIR when a folder was asked for.
      const int err = errno;
      struct stat lst;
      if ((err != ELOOP && err != ENOTDIR) || ::fstatat(e.dir.fd, e.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISLNK(lst.st_mode)) {
        fail(err);
      }
      // The entry is a link: its target is checked and opened the same way.
      const fs::path target = link_at(e.dir.fd, e.name);
      want = (target.is_absolute() ? target : e.real.parent_path() / target).lexically_normal();
      continue;
    }
    struct stat st;
    if ((flags & O_PATH) && ::fstat(fd.fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      // O_PATH opens a link itself: follow it as above.
      const fs::path target = link_at(e.dir.fd, e.name);
      want = (target.is_absolute() ? target : e.real.parent_path() / target).lexically_normal();
      continue;
    }
    // What was opened is what the scope admits, whatever happened on the way.
    if (!context.fs_scope(real_path_of(fd.fd))) throw ServiceError("forbidden path: " + path.string());
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY && ::ftruncate(fd.fd, 0) != 0) {
      struct stat st;
      if (::fstat(fd.fd, &st) != 0 || S_ISREG(st.st_mode)) fail(errno);
    }
    return fd;
  }
  fail(ELOOP);
}

}  // namespace harkwell::services::detail

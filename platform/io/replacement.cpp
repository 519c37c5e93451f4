#include "platform/io/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <functional>
#include <utility>
#include <vector>

#include "platform/io/fd.h"

namespace harkwell::io {
namespace {

constexpr std::string_view kMark = ".tmp-";

// A free "<name>.tmp-<pid>-<n>" into `made`, created by `make` (-1 with errno when it cannot):
// 0, or the errno of the last try. A leftover of an earlier process with our pid may hold a
// name: the next number then.
int make_temporary(const std::string& name, std::string& made, const std::function<int(const char*)>& make) {
  static std::atomic<unsigned long long> counter{0};
  const std::string stem = name + std::string(kMark) + std::to_string(::getpid()) + "-";
  int error = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    made = stem + std::to_string(counter++);
    if (make(made.c_str()) == 0) return 0;
    error = errno;
    if (error != EEXIST) break;
  }
  made.clear();
  return error;
}

// The pid in "<name>.tmp-<pid>-<n>"; 0 when the name is not of that form.
int writer_of(std::string_view name) {
  const auto at = name.rfind(kMark);
  if (at == std::string_view::npos || at == 0) return 0;
  std::string_view rest = name.substr(at + kMark.size());
  int pid = 0;
  auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (err != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') return 0;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()) + 1);
  unsigned long long n = 0;
  auto [last, n_err] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return n_err == std::errc() && !rest.empty() && last == rest.data() + rest.size() ? pid : 0;
}

// A folder and everything in it, never following a link out of it.
void remove_tree(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* d = ::fdopendir(fd)) {
      std::vector<std::string> names;
      while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      for (const auto& n : names) remove_tree(::dirfd(d), n);
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

Replacement::Replacement(std::string name, Kind kind, int dir, unsigned mode)
    : name_(std::move(name)), kind_(kind), dir_(dir) {
  if (kind_ == Kind::Folder) {
    error_ = make_temporary(name_, temporary_, [&](const char* t) { return ::mkdirat(dir_, t, 0700); });
    return;
  }
  const std::size_t slash = name_.rfind('/');
  leaf_ = slash == std::string::npos ? name_ : name_.substr(slash + 1);
  if (leaf_.empty() || leaf_ == "." || leaf_ == "..") {
    error_ = name_.empty() ? ENOENT : EISDIR;
    return;
  }
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : name_.substr(0, slash);
  folder_ = Fd(::openat(dir_, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder_.fd < 0) {
    error_ = errno;
    return;
  }
  fd_ = ::openat(folder_.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd_ >= 0) return;
  // EISDIR: a kernel without unnamed files; EOPNOTSUPP: a file system without them.
  if (errno != EOPNOTSUPP && errno != EISDIR) {
    error_ = errno;
    return;
  }
  error_ = make_temporary(leaf_, temporary_, [&](const char* t) {
    fd_ = ::openat(folder_.fd, t, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    return fd_ < 0 ? -1 : 0;
  });
}

Replacement::~Replacement() { discard(); }

int Replacement::at() const { return kind_ == Kind::File ? folder_.fd : dir_; }

const std::string& Replacement::target() const { return kind_ == Kind::File ? leaf_ : name_; }

void Replacement::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (placed_ || temporary_.empty()) return;
  if (kind_ == Kind::File)
    ::unlinkat(at(), temporary_.c_str(), 0);
  else
    remove_tree(dir_, temporary_);
  temporary_.clear();
}

int Replacement::commit() {
  if (error_ != 0 || placed_) return error_;
  if (kind_ == Kind::File && temporary_.empty()) {
    // An unnamed file gets a name only by a link, and a link never replaces: a private name
    // first, then the rename puts it over the target in one step.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    error_ = make_temporary(leaf_, temporary_, [&](const char* t) {
      return ::linkat(AT_FDCWD, self.c_str(), folder_.fd, t, AT_SYMLINK_FOLLOW);
    });
  }
  if (error_ == 0 && fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) error_ = errno;
  if (error_ == 0 && ::renameat(at(), temporary_.c_str(), at(), target().c_str()) != 0) error_ = errno;
  placed_ = error_ == 0;
  if (error_ != 0) discard();
  return error_;
}

int replace_file(const std::string& name, std::string_view bytes, int dir) {
  Replacement file(name, Replacement::Kind::File, dir);
  if (file.error() != 0) return file.error();
  if (const int e = write_all_at(file.fd(), bytes.data(), bytes.size(), 0); e != 0) return e;
  return file.commit();
}

bool is_temporary(std::string_view name) { return writer_of(name) != 0; }

bool temporary_abandoned(std::string_view name) {
  const int pid = writer_of(name);
  return pid != 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace harkwell::io

#include "platform/io/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <utility>
#include <vector>

#include "platform/io/fd.h"

namespace harkwell::io {
namespace {

constexpr std::string_view kMark = ".tmp-";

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

Replacement::Replacement(std::string name, Kind kind, int dir) : name_(std::move(name)), kind_(kind), dir_(dir) {
  static std::atomic<unsigned long long> counter{0};
  const std::string stem = name_ + std::string(kMark) + std::to_string(::getpid()) + "-";
  // A leftover of an earlier process with our pid may hold a name: the next number then.
  for (int attempt = 0; attempt < 16; ++attempt) {
    temporary_ = stem + std::to_string(counter++);
    if (kind_ == Kind::File) {
      fd_ = ::openat(dir_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd_ >= 0) return;
    } else if (::mkdirat(dir_, temporary_.c_str(), 0700) == 0) {
      return;
    }
    error_ = errno;
    if (error_ != EEXIST) break;
  }
  temporary_.clear();
}

Replacement::~Replacement() { discard(); }

void Replacement::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (placed_ || temporary_.empty()) return;
  if (kind_ == Kind::File)
    ::unlinkat(dir_, temporary_.c_str(), 0);
  else
    remove_tree(dir_, temporary_);
  temporary_.clear();
}

int Replacement::commit() {
  if (error_ != 0) return error_;
  if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) {
    error_ = errno;
  } else if (::renameat(dir_, temporary_.c_str(), dir_, name_.c_str()) != 0) {
    error_ = errno;
  } else {
    placed_ = true;
  }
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

/*
 * Lets one process per lock file act as the first and passes the working directory and arguments
 * of later ones to it over a Unix-domain socket. acquire() picks the role with flock: the winner
 * binds the socket, while a loser connects, sends tag, size and text, and waits for a one-byte
 * answer. The winner must then call listen(), which starts the thread in serve() that decodes each
 * message, runs the handler and answers; until then connections wait in the socket's queue. The
 * destructor stops that thread before closing any descriptor.
 */
#include "platform/desktop/single_instance.h"

#include "platform/desktop/accept_failure.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace harkwell::desktop {

namespace {

// Inclusive limit of 1,048,576 bytes for the text, checked by the receiver; a longer message is
// closed unanswered, which its sender sees as a failure, not a timeout.
constexpr std::uint32_t kMaxHandOver = 1u << 20;
constexpr auto kReadWait = std::chrono::milliseconds(5000);  // a peer that stops mid-message is dropped

using Clock = std::chrono::steady_clock;

// Returns false when the path and its NUL do not fit: with the 108 bytes Linux gives sun_path, a
// path of 107 bytes fits and one of 108 does not.
bool fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const auto& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

enum class Io { Done, Failed, TimedOut };

// Waits until fd is ready for events or the deadline has passed.
Io wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Io::TimedOut;
    pollfd pfd{fd, events, 0};
    // A turn lasts at most a second and r == 0 goes round again: 2500 ms left means turns of about
    // 1000, 1000 and 500.
    const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) return Io::Failed;
    // Errors and hang-ups also count as ready; the caller's next socket call reports them.
    if (r > 0) return Io::Done;
  }
}

// Both directions work on non-blocking sockets, so no single call can outlast the deadline.
Io write_all(int fd, const void* data, std::size_t size, Clock::time_point deadline) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE result instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Io w = wait_ready(fd, POLLOUT, deadline); w != Io::Done) return w;
      continue;
    }
    if (n <= 0) return Io::Failed;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return Io::Done;
}

Io read_all(int fd, void* data, std::size_t size, Clock::time_point deadline) {
  auto p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::recv(fd, p, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Io w = wait_ready(fd, POLLIN, deadline); w != Io::Done) return w;
      continue;
    }
    // 0 means the peer closed early, so a truncated message counts as failed.
    if (n <= 0) return Io::Failed;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return Io::Done;
}

// A non-blocking connect; a full backlog (a first instance that stopped accepting) is
// retried until the deadline.
Io connect_until(int fd, const sockaddr_un& addr, Clock::time_point deadline) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Io::Done;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      if (Io w = wait_ready(fd, POLLOUT, deadline); w != Io::Done) return w;
      int error = 0;
      socklen_t len = sizeof error;
      // Becoming writable only says that the attempt has ended; SO_ERROR says whether it
      // succeeded.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return Io::Failed;
      return Io::Done;
    }
    // On EAGAIN no connection is pending, so there is nothing to poll for; hence the short sleep
    // before the next try.
    if (errno != EAGAIN) return Io::Failed;
    if (Clock::now() >= deadline) return Io::TimedOut;
    ::usleep(20'000);
  }
}

// Least significant byte first, whatever the host's order: 0x606 becomes 06 06 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint32_t get_u32(const unsigned char* p) {
  // The top byte is widened before the shift because, as an int, a value of 0x80 or more would
  // reach the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Empty when the directory cannot be read, exceeds the buffer or is not UTF-8; the hand-over still
// goes ahead with an empty cwd.
std::string current_dir_text() {
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return {};
  if (!g_utf8_validate(buf, -1, nullptr)) return {};
  return buf;
}

}  // namespace

// "/home/u" with {"app", "x"} gives "/home/u|app|x" and a NUL.
std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args) {
  std::string text(cwd);
  for (const auto& a : args) {
    text.push_back('|');
    text.append(a);
  }
  text.push_back('\0');
  return text;
}

HandOver decode_handover(std::string_view data) {
  auto nul = data.find('\0');
  if (nul != std::string_view::npos) data = data.substr(0, nul);
  // Repairing before splitting is harmless to the separators, since the replacement character
  // contains no "|" byte.
  gchar* valid = g_utf8_make_valid(data.data(), static_cast<gssize>(data.size()));
  std::string text(valid);
  g_free(valid);
  HandOver h;
  std::size_t start = 0;
  bool first = true;
  // Empty pieces are kept: "a||b" gives cwd "a" and args "" and "b". Text without a bar is all
  // cwd.
  while (true) {
    auto bar = text.find('|', start);
    auto piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (first) {
      h.cwd = std::move(piece);
      first = false;
    } else {
      h.args.push_back(std::move(piece));
    }
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return h;
}

std::filesystem::path SingleInstance::default_dir() { return g_get_user_runtime_dir(); }

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& identifier,
                                                       const std::vector<std::string>& args, Outcome& outcome,
                                                       const std::filesystem::path& dir,
                                                       std::chrono::milliseconds wait) {
  std::unique_ptr<SingleInstance> self(new SingleInstance);
  self->lock_path_ = dir / (identifier + "-sim.lock");
  self->socket_path_ = dir / (identifier + "-siw.sock");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);

  self->lock_fd_ = ::open(self->lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (self->lock_fd_ < 0) {
    // Without a lock there is nobody to coordinate with: run normally.
    outcome = Outcome::RunAlone;
    return nullptr;
  }
  // The kernel drops the lock when its holder dies, so a leftover lock file blocks nobody.
  // O_CLOEXEC above keeps programs started from here from inheriting the descriptor and holding
  // the lock on.
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    outcome = Outcome::First;
    sockaddr_un addr;
    // Only the lock holder gets here, so the socket file removed next cannot belong to a live
    // first instance. If any step fails, this process is still First, but listen_fd_ stays -1 and
    // listen() does nothing.
    if (fill_address(addr, self->socket_path_)) {
      ::unlink(self->socket_path_.c_str());  // a stale socket of a process that died
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0) {
        ::chmod(self->socket_path_.c_str(), 0600);
        self->listen_fd_ = fd;
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    return self;
  }

  // Another instance holds the lock: hand over, or run alone when it cannot be reached.
  outcome = Outcome::RunAlone;
  sockaddr_un addr;
  // Returning nullptr destroys self, which closes the lock descriptor; with listen_fd_ at -1 the
  // first instance's socket file is left in place.
  if (!fill_address(addr, self->socket_path_)) return nullptr;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  // Every step shares one deadline: a first instance that is stopped or hangs must not
  // keep this process waiting for ever.
  const auto deadline = Clock::now() + wait;
  Io io = connect_until(fd, addr, deadline);
  if (io == Io::Done) {
    const std::string text = encode_handover(current_dir_text(), args);
    std::string message;
    put_u32(message, kHandOverTag);
    put_u32(message, static_cast<std::uint32_t>(text.size()));
    message += text;
    char ack = 0;
    io = write_all(fd, message.data(), message.size(), deadline);
    if (io == Io::Done) io = read_all(fd, &ack, 1, deadline);
    // The answer byte comes only after the handler has returned. A refused connection or an early
    // close keeps RunAlone.
    if (io == Io::Done && ack == 1) outcome = Outcome::HandedOver;
  }
  if (io == Io::TimedOut) outcome = Outcome::NoAnswer;
  ::close(fd);
  return nullptr;
}

void SingleInstance::listen(std::function<void(HandOver)> handle) {
  if (listen_fd_ < 0 || thread_.joinable()) return;
  // The handler and the wake descriptor are set before the thread starts, because serve() uses
  // both.
  handle_ = std::move(handle);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
  bool failing = false;
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The wake descriptor is checked before accepting, so shutdown wins over peers still queued.
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of resources: the peer stays queued, and the pause keeps us from spinning. One
      // line for the whole episode. Any other failure: the next one at once.
      if (accept_out_of_resources(errno)) {
        if (!failing)
          std::fprintf(stderr, "the single-instance socket cannot accept a hand-over (%s): it tries again every %lld ms\n",
                       std::strerror(errno), static_cast<long long>(kPauseAfterFailedAccept.count()));
        failing = true;
        // The pause waits on the wake descriptor, so destruction cuts it short.
        pollfd wake{wake_fd_, POLLIN, 0};
        if (::poll(&wake, 1, static_cast<int>(kPauseAfterFailedAccept.count())) > 0) return;
      }
      continue;
    }
    failing = false;
    // One deadline for the whole message: a peer trickling bytes is dropped all the same.
    const auto deadline = Clock::now() + kReadWait;
    unsigned char header[8];
    if (read_all(fd, header, sizeof header, deadline) == Io::Done && get_u32(header) == kHandOverTag) {
      // The size is the peer's word: checked before anything is allocated for it.
      const std::uint32_t size = get_u32(header + 4);
      std::string data;
      if (size <= kMaxHandOver) {
        data.resize(size);
        if (read_all(fd, data.data(), size, deadline) == Io::Done) {
          handle_(decode_handover(data));
          const char ack = 1;
          // The answer gets a fresh deadline, as the handler may have used up the one for reading.
          write_all(fd, &ack, 1, Clock::now() + kReadWait);
        }
      }
    }
    ::close(fd);
  }
}

// Joining comes before closing because serve() still uses the descriptors; it also waits for a
// running handler to finish.
SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  // Released last: were the lock free before the unlink, a new first instance could bind its
  // socket and lose the file to this one.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace harkwell::desktop

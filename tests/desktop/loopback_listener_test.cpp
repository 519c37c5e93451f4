// The loopback listener under a crowd: a burst of connections and idle ones that another
// process holds all wait in the kernel's queue while the server is busy, and every one is
// answered once it goes on, none reset; and accepts that fail, for want of resources or for
// that connection alone.
#include "platform/desktop/loopback_listener.h"
#include "tests/support/loopback_http.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace harkwell::desktop;

namespace {

// The next `failing_accepts` accepts of this process fail with `accept_errno` (the system's
// own accept otherwise), whichever way the listener calls it.
std::atomic<int> failing_accepts{0};
std::atomic<int> accept_errno{0};

bool fail_this_accept() {
  int left = failing_accepts.load();
  while (left > 0 && !failing_accepts.compare_exchange_weak(left, left - 1)) {
  }
  if (left <= 0) return false;
  errno = accept_errno.load();
  return true;
}

}  // namespace

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  if (fail_this_accept()) return -1;
  static const auto real = reinterpret_cast<int (*)(int, sockaddr*, socklen_t*)>(::dlsym(RTLD_NEXT, "accept"));
  return real(fd, address, length);
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  if (fail_this_accept()) return -1;
  static const auto real =
      reinterpret_cast<int (*)(int, sockaddr*, socklen_t*, int)>(::dlsym(RTLD_NEXT, "accept4"));
  return real(fd, address, length, flags);
}

namespace {

// A server of its own on a thread; its loop runs only from serve() on, so that until then
// nothing is accepted, as while the server is busy with a long answer.
class HeldServer {
 public:
  HeldServer() {
    thread_ = std::thread([this] {
      GMainContext* ctx = g_main_context_new();
      g_main_context_push_thread_default(ctx);
      SoupServer* server = soup_server_new(nullptr, nullptr);
      {
        LoopbackListener listener(server, 0, LoopbackRules{{}, 0, std::chrono::minutes(10)});
        soup_server_add_handler(
            server, nullptr,
            +[](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
              soup_server_message_set_status(msg, 200, nullptr);
              soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "ok", 2);
            },
            nullptr, nullptr);
        loop_ = g_main_loop_new(ctx, FALSE);
        port_.set_value(listener.port());
        go_.get_future().wait();
        g_main_loop_run(loop_);
        soup_server_disconnect(server);
      }
      g_object_unref(server);
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    port = port_.get_future().get();
  }
  ~HeldServer() {
    if (!served_) go_.set_value();
    g_main_context_invoke(
        g_main_loop_get_context(loop_),
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  void serve() {
    served_ = true;
    go_.set_value();
  }

  std::uint16_t port = 0;

 private:
  std::promise<std::uint16_t> port_;
  std::promise<void> go_;
  GMainLoop* loop_ = nullptr;
  bool served_ = false;
  std::thread thread_;
};

// Whether the kernel completed the connection's handshake (it sits in the listener's queue).
bool established(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  int error = 0;
  socklen_t size = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

enum class Outcome { answered, reset, other };

// Sends a request on a connection already made and reads its whole answer.
Outcome ask(int fd, std::uint16_t port) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval limit{120, 0};  // only keeps a broken run from hanging
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string text = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return errno == ECONNRESET || errno == EPIPE ? Outcome::reset : Outcome::other;
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  if (n < 0) return errno == ECONNRESET ? Outcome::reset : Outcome::other;
  const auto http = harkwell::test_support::parse_http(reply);
  return http.status == 200 && http.body == "ok" ? Outcome::answered : Outcome::other;
}

TEST(LoopbackListener, ABurstAndHeldIdleConnectionsAllWaitInTheQueueAndAreAnswered) {
  HeldServer server;
  constexpr int kIdle = 20, kBurst = 50;
  std::vector<int> idle, burst;
  for (int i = 0; i < kIdle; ++i) idle.push_back(harkwell::test_support::start_connection(server.port));
  for (int i = 0; i < kBurst; ++i) burst.push_back(harkwell::test_support::start_connection(server.port));
  // The kernel completes every handshake into the queue; a short queue drops the SYNs past
  // its length and those clients wait for a retry, a second or more each.
  auto waiting = [&] {
    int n = 0;
    for (const auto* group : {&idle, &burst})
      for (int fd : *group) n += established(fd) ? 0 : 1;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waiting() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(waiting(), 0) << "connections left outside the queue while the server was busy";

  server.serve();
  std::vector<std::future<Outcome>> outcomes;
  for (int fd : burst) outcomes.push_back(std::async(std::launch::async, ask, fd, server.port));
  int answered = 0, reset = 0;
  for (auto& o : outcomes) {
    const Outcome got = o.get();
    answered += got == Outcome::answered;
    reset += got == Outcome::reset;
  }
  EXPECT_EQ(answered, kBurst);
  EXPECT_EQ(reset, 0);
  // The idle ones were only slow clients: each is answered too.
  int idle_answered = 0;
  for (int fd : idle) idle_answered += ask(fd, server.port) == Outcome::answered;
  EXPECT_EQ(idle_answered, kIdle);
  for (const auto* group : {&idle, &burst})
    for (int fd : *group) ::close(fd);
}

// A lack of descriptors or memory pauses accepting, with one line for the episode; a failure
// of one connection alone is passed over at once, silently. Either way the client is answered.
TEST(LoopbackListener, OnlyALackOfResourcesPausesAccepting) {
  struct Case {
    int error;
    bool pauses;
  };
  const Case cases[] = {
      {EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
      {ECONNABORTED, false}, {EPROTO, false}, {EPERM, false}, {EINTR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.error));
    HeldServer server;
    ::testing::internal::CaptureStderr();
    accept_errno = c.error;
    failing_accepts = 3;
    server.serve();
    const int fd = harkwell::test_support::start_connection(server.port);
    EXPECT_EQ(ask(fd, server.port), Outcome::answered);
    ::close(fd);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(failing_accepts.load(), 0);
    const std::string line = "the server on 127.0.0.1:" + std::to_string(server.port) +
                             " cannot accept connections (Error accepting connection: " + std::strerror(c.error) +
                             "): it tries again every 200 ms\n";
    EXPECT_EQ(said, c.pauses ? line : "");
  }
}

}  // namespace

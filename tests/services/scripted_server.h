// A tiny HTTP server on 127.0.0.1 for the HTTP and download tests. Each request is
// answered with exactly the bytes a script returns, so a test can send what real servers
// do on a bad day: a body shorter than its Content-Length, a broken chunked body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace harkwell::services::testing {

struct ScriptedAnswer {
  std::string bytes;
  // Keep the connection open after the answer until the client closes it (or 10 s pass),
  // as a server does that promised more than it sent.
  bool hold_open = false;
};

class ScriptedServer {
 public:
  // Receives the request head (request line and header lines).
  using Script = std::function<ScriptedAnswer(const std::string& head)>;

  // On 127.0.0.1, or on [::1] when ipv6 is set.
  explicit ScriptedServer(Script script, bool ipv6 = false) : script_(std::move(script)), ipv6_(ipv6) {
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ipv6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_loopback;
      len = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *addr;
    }
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error(std::string("test server: cannot listen on ") + (ipv6 ? "[::1]" : "127.0.0.1"));
    }
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &len);
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const {
    return std::string(ipv6_ ? "http://[::1]:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // A complete answer with a Content-Length.
  static std::string answer(int status, const std::string& reason, const std::string& body,
                            const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    head = head.substr(0, head.find("\r\n\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
    }
    const ScriptedAnswer a = script_(head);
    std::size_t sent = 0;
    while (sent < a.bytes.size()) {
      const ssize_t n = ::send(fd, a.bytes.data() + sent, a.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (a.hold_open) {
      // Until the client hangs up; a bound so a broken client cannot hang the test run.
      pollfd p{fd, POLLIN, 0};
      for (int waited = 0; waited < 100 && !stopping_; ++waited) {
        if (::poll(&p, 1, 100) > 0) {
          if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
        }
      }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Script script_;
  bool ipv6_ = false;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor thread only, joined at the end
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace harkwell::services::testing

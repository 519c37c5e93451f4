// Plain HTTP/1.1 to a server of ours on 127.0.0.1, so every header (Host, Origin, Cookie,
// Range) is the test's own choice.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace harkwell::test_support {

struct Http {
  int status = 0;
  std::string head, body;
};

inline Http parse_http(const std::string& reply) {
  Http h;
  const auto split = reply.find("\r\n\r\n");
  h.head = reply.substr(0, split);
  h.body = split == std::string::npos ? "" : reply.substr(split + 4);
  if (reply.size() > 12) h.status = std::stoi(reply.substr(9, 3));
  return h;
}

// A connection to 127.0.0.1:port, or -1; with receive_timeout_s, a read waits no longer.
inline int connect_loopback(std::uint16_t port, int receive_timeout_s = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_timeout_s > 0) {
    timeval limit{receive_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// keep_alive: the request does not ask to close; the answer is read to its length, then the
// client closes the connection.
inline Http request(std::uint16_t port, const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body = {}, bool keep_alive = false) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  std::string text = method + " " + path + " HTTP/1.1\r\n" + (keep_alive ? "" : "Connection: close\r\n") +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) text += h + "\r\n";
  text += "\r\n" + body;
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  auto complete = [&] {
    const auto split = reply.find("\r\n\r\n");
    if (!keep_alive || split == std::string::npos) return false;
    const auto at = reply.find("Content-Length: ");
    return at != std::string::npos && at < split &&
           reply.size() - split - 4 >= std::stoul(reply.substr(at + 16, reply.find("\r\n", at) - at - 16));
  };
  for (ssize_t n; !complete() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_http(reply);
}

// Sends `text` exactly as given (a head alone, two Host fields, a target in absolute form)
// and reads until the server closes the connection; status 0 when no answer came within
// receive_timeout_s.
inline Http exchange(std::uint16_t port, const std::string& text, int receive_timeout_s = 60) {
  const int fd = connect_loopback(port, receive_timeout_s);
  if (fd < 0) return {};
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return parse_http(reply);
}

// Whether the server closes a connection on which `text` was sent (then nothing more),
// waiting no longer than receive_timeout_s.
inline bool closed_by_server(std::uint16_t port, const std::string& text, int receive_timeout_s = 60) {
  const int fd = connect_loopback(port, receive_timeout_s);
  if (fd < 0) return false;
  if (!text.empty()) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  ::close(fd);
  return n == 0;
}

// Starts a connection without waiting for its handshake.
inline int start_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

}  // namespace harkwell::test_support

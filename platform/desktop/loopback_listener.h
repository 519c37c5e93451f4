// What our two loopback HTTP servers (the media server, the devhost) share: their own
// listener on 127.0.0.1 in front of a SoupServer, and the rules every request meets on its
// head, before a byte of its body is read:
// - one Host field, and a target in absolute form only when it names that same host
//   (400 otherwise);
// - the server's own judgement (token, Host, method, path);
// - no body on a GET or HEAD (413), and a body no longer than the server takes (413), as
//   declared or as it arrives in chunks.
// A request refused while a body is on its way is answered at once by hand and its
// connection closed, so that nothing of the body is read or kept. Every other connection
// serves one request (its request head is marked "Connection: close", as is the answer):
// libsoup keeps the descriptor of a kept-alive connection its client closed, and some
// memory per connection. An event stream's upgrade is the exception: it stays open by design.
// A connection whose request (head and body) is not in within the deadline after it was
// accepted is closed: idle and half-sent connections hold nothing for long. An upgrade has
// until its "101" is written: one that does not happen does not keep its connection.
//
// The listening socket takes the system's whole queue (net.core.somaxconn): a burst of
// connections, or idle ones some other process holds, waits in the kernel instead of being
// dropped. When a connection cannot be accepted for want of descriptors or memory, accepting
// pauses as accept_failure.h says, and one line says so for the whole episode; a connection
// that fails alone (its peer gave up) is passed over at once.
//
// Runs in the thread-default main context of the thread that makes it (the server's own);
// destroy it on that thread after soup_server_disconnect.
#pragma once

#include <libsoup/soup.h>

#include "platform/desktop/accept_failure.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace harkwell::desktop {

struct Refusal {
  int status = 403;
  std::string text;  // the plain-text body
};

struct LoopbackRules {
  // Judges a request on its head alone; nullopt lets it through to the handlers.
  std::function<std::optional<Refusal>(SoupServerMessage*)> judge;
  // The largest request body taken, in bytes (0: none).
  std::uint64_t max_body = 0;
  // From a connection's accept until its whole request is in.
  std::chrono::milliseconds deadline{20000};
};

// The queue length our listening sockets ask for: the system's own limit.
int listen_backlog();

// A request's field, or "" when it has none.
std::string request_header(SoupServerMessage* msg, const char* name);

class LoopbackListener {
 public:
  // Listens on 127.0.0.1:port (0: a free port) and hands each connection to `server`.
  // Throws std::runtime_error("cannot listen: <why>").
  LoopbackListener(SoupServer* server, std::uint16_t port, LoopbackRules rules);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  static gboolean on_acceptable(GSocket*, GIOCondition, gpointer self);
  void accept_when_ready();
  void pause_accepting(const char* why);
  void serve(GSocketConnection* connection);
  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self);
  static void on_request_read(SoupServer*, SoupServerMessage* msg, gpointer self);
  static void on_got_headers(SoupServerMessage* msg, gpointer self);
  static void on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer self);
  void refuse(SoupServerMessage* msg, const Refusal& refusal);

  SoupServer* server_;
  LoopbackRules rules_;
  GMainContext* context_;
  GSocket* socket_ = nullptr;
  GSource* accepting_ = nullptr;  // the readiness watch, while accepting
  GSource* paused_ = nullptr;     // the timer that resumes, while paused
  bool failing_ = false;          // since the last accept that worked (one line per episode)
  std::uint16_t port_ = 0;
  gulong started_handler_ = 0, read_handler_ = 0;
};

}  // namespace harkwell::desktop

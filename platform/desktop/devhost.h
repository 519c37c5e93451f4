// The application without a window, for browser tests and headless use: our pages, the
// same router and services over HTTP on 127.0.0.1, protected by a random token.
//
//   GET  /<page path>        our pages (HTML gets the page-init and core scripts inlined)
//   POST /ipc/<command>      one call: JSON body or raw bytes, as on ipc://
//   GET  /asset/<enc. path>  local files with Range support, behind the asset scope
//   WS   /events?page=<id>   events and channel messages for one page
//   GET  /__devhost/calls    what the window-only stand-ins were asked to do (JSON array)
//
// Every request needs the token, as the cookie "harkwell_devhost_token" or the header
// "X-Desktop-Token"; opening any page with "?token=<token>" sets the cookie. Requests whose
// Host or Origin is not this server's own address are refused. All of this is judged on the
// request's head, before its body is read, as are a page's "?token=", a call's method (405) and
// its access check; only a call takes a body ("no body is taken", 413, elsewhere), and not one
// over kMaxDevhostBodyBytes (413). A connection's request must be in within the request
// deadline (loopback_listener.h).
#pragma once

#include "platform/desktop/app.h"
#include "platform/desktop/ui_files.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace harkwell::desktop {

inline constexpr const char* kDevhostCookie = "harkwell_devhost_token";
// Event streams open at once; past it an upgrade is answered 429 with
// "too many event streams open (64): close one first".
inline constexpr std::size_t kMaxDevhostEventStreams = 64;
// The largest request body taken: the largest a real call sends is a store's whole text,
// itself held to 8 MiB (the store service), with room for the call's own JSON around it.
// Notes, summaries, chats and microphone buffers (about 33 kB each) are far smaller.
inline constexpr std::uint64_t kMaxDevhostBodyBytes = 16ull << 20;

struct DevhostOptions {
  std::shared_ptr<const UiFileProvider> ui;
  std::string token;    // required, non-empty
  std::uint16_t port = 0;  // 0: any free port
  std::vector<std::string> args;
  std::function<void(std::uint16_t port)> on_ready;  // called once the server listens
  // From a connection's accept until its request (head and body) is in.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(20);
};

// Runs until exit() is called, the last stand-in window is destroyed, or SIGINT/SIGTERM.
// Returns the exit code (101 when the server cannot start).
int run_devhost(Builder& builder, DevhostOptions options);

// True when the request may be served: Host and Origin (if any) name this server, and the
// token matches. Exposed for tests.
bool devhost_request_allowed(std::string_view host, std::string_view origin, std::string_view cookie_header,
                             std::string_view token_header, std::string_view token, std::uint16_t port);

}  // namespace harkwell::desktop

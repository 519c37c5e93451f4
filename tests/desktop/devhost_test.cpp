// The devhost served in-process and spoken to over plain HTTP, so every header (Host,
// Origin, Cookie) is the test's own choice.
#include "platform/desktop/asset.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/devhost.h"
#include "platform/desktop/window_services.h"
#include "tests/support/loopback_http.h"
#include "tests/support/planted.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace harkwell::desktop;
namespace fs = std::filesystem;
using harkwell::test_support::closed_by_server;
using harkwell::test_support::connect_loopback;
using harkwell::test_support::exchange;
using harkwell::test_support::Http;
using harkwell::test_support::request;

namespace {

// Knows a single path. A page under another path, such as /private/dashboard in the first test, is
// therefore index.html served as the fallback.
class Pages final : public UiFileProvider {
 public:
  std::optional<UiFile> get(std::string_view path) const override {
    if (path == "/index.html") return UiFile{"<!doctype html><html><head><title>t</title></head></html>", "text/html"};
    return std::nullopt;
  }
};

// run_devhost on a thread of its own over the builder, serving the test pages behind `token`.
// A test that ends early stops it with SIGTERM, as the devhost's own quit does.
class ServedDevhost {
 public:
  // Returns once the server has a port, so a test can send requests at once. The builder is kept
  // by reference on the server's thread and must outlive this object, which is why the tests
  // declare it first.
  ServedDevhost(Builder& b, std::string token,
                std::chrono::milliseconds request_deadline = DevhostOptions{}.request_deadline) {
    options_.ui = std::make_shared<Pages>();
    options_.token = std::move(token);
    options_.request_deadline = request_deadline;
    // Called from the devhost once it listens; the promise carries the port over to the
    // constructing thread and can be set one time only.
    options_.on_ready = [this](std::uint16_t port) { ready_.set_value(port); };
    // Started after the options are filled in, since the new thread reads them. The exit code goes
    // into ended_ for join() to fetch.
    server_ = std::thread([this, &b] { ended_.set_value(run_devhost(b, options_)); });
    // Blocks until on_ready has run.
    port_ = ready_.get_future().get();
  }
  ~ServedDevhost() {
    // After join() there is no devhost left to stop, and the signal, which goes to the whole
    // process, must not be sent.
    if (!server_.joinable()) return;
    ::kill(::getpid(), SIGTERM);
    // Has to come before the members go: the thread uses them, and destroying a std::thread that
    // was not joined ends the program.
    server_.join();
  }
  std::uint16_t port() const { return port_; }
  // Waits until the devhost ends; its exit code.
  int join() {
    server_.join();
    return ended_.get_future().get();
  }

 private:
  DevhostOptions options_;
  std::promise<std::uint16_t> ready_;
  std::promise<int> ended_;
  std::thread server_;
  std::uint16_t port_ = 0;
};

TEST(DevhostServer, GuardsEveryRequestAndServesPagesCallsAssetsAndStandIns) {
  // The process id keeps test processes that run side by side out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("harkwell-devhost-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Ten bytes, each equal to its own offset, so a range's answer can be read off directly: bytes
  // 2-4 are "234".
  std::ofstream(dir / "clip.wav") << "0123456789";

  Builder b;
  b.window(WindowConfig{});
  b.service(std::make_shared<EventService>());
  // The folder is resolved when the scope is set up, after it was created, so a temporary
  // directory reached through a link compares equal to a resolved path. Files directly in the
  // folder pass, those in subfolders do not.
  b.asset_scope([dir = fs::weakly_canonical(dir)](const fs::path& p) { return p.parent_path() == dir; });
  // Turns a close request into hiding, so the window lives on after "close" and the call answers
  // false for its visibility. Other events pass untouched.
  b.on_window_event([](AppHandle&, Window& w, WindowEvent& e) {
    if (e.kind != WindowEvent::Kind::CloseRequested) return;
    e.prevent_close();
    w.hide();
  });
  b.on_command([](AppHandle& app, Call& call, Responder& respond) {
    if (call.command == "window_op") {
      Window* w = app.window("main");
      const auto op = call.args.value("op", "");
      if (op == "close") w->close();
      if (op == "destroy") w->destroy();
      // After destroy the window is not asked again; the answer is null.
      respond(Reply::json(w && op != "destroy" ? Json(w->is_visible()) : Json(nullptr)));
      return true;
    }
    if (call.command == "echo_bytes") {
      // Gives back the body and the "path" header just as they came, so the test can see that
      // "%2Fa" is not decoded on the way.
      respond(Reply::bytes(call.raw_body.value_or("<none>") + "|" + call.headers["path"]));
      return true;
    }
    // Declining the call is what leads to the "Command nope not found" answer below.
    return false;
  });

  ServedDevhost devhost(b, "tok-123");
  const std::uint16_t port = devhost.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  // The token may come as this cookie or as the X-Desktop-Token header; the cases use both.
  const std::string cookie = "Cookie: harkwell_devhost_token=tok-123";
  const std::string json = "Content-Type: application/json";

  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string expected_body;  // empty: not checked
  };
  // Wraps the given number of arrays in one object, which counts as a level itself: nested(255) is
  // 256 levels deep and just accepted.
  auto nested = [](std::size_t levels) { return R"({"event":"x","payload":)" + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  const std::string too_deep = "invalid args for command plugin:event|emit: the body is nested deeper than 256 levels";
  const std::vector<Case> cases = {
      {"no token", "GET", "/", {host}, "", 403, "forbidden"},
      {"foreign host", "GET", "/", {"Host: attacker.example:" + std::to_string(port), cookie}, "", 403, ""},
      {"foreign origin", "POST", "/ipc/plugin%3Aevent%7Cemit", {host, cookie, "Origin: http://evil.example", json},
       R"({"event":"x"})", 403, ""},
      {"token query sets the cookie", "GET", "/private/x?token=tok-123", {host}, "", 303, ""},
      {"wrong token query", "GET", "/?token=nope", {host}, "", 403, ""},
      {"call needs POST", "GET", "/ipc/window_op", {host, cookie}, "", 405, ""},
      {"event service", "POST", "/ipc/plugin%3Aevent%7Cemit", {host, cookie, json}, R"({"event":"x"})", 200, "null"},
      {"payload nested 60,000 levels", "POST", "/ipc/plugin%3Aevent%7Cemit", {host, cookie, json}, nested(60000), 400,
       too_deep},
      {"payload nested 1,000,000 levels", "POST", "/ipc/plugin%3Aevent%7Cemit", {host, cookie, json},
       nested(1000000), 400, too_deep},
      {"the host still answers", "POST", "/ipc/plugin%3Aevent%7Cemit", {host, cookie, json}, nested(255), 200, "null"},
      {"unknown command", "POST", "/ipc/nope", {host, cookie, json}, "{}", 400, "Command nope not found"},
      {"broken JSON", "POST", "/ipc/window_op", {host, cookie, json}, "{", 400,
       "invalid args for command window_op: the body is not JSON"},
      {"raw bytes", "POST", "/ipc/echo_bytes",
       {host, "X-Desktop-Token: tok-123", "Content-Type: application/octet-stream", "path: %2Fa"}, "bin\x01", 200,
       "bin\x01|%2Fa"},
      {"asset range", "GET", "/asset/" + (dir / "clip.wav").string().substr(1), {host, cookie, "Range: bytes=2-4"}, "",
       206, "234"},
      {"asset outside scope", "GET", "/asset/etc/hostname", {host, cookie}, "", 403, ""},
      {"close only hides", "POST", "/ipc/window_op", {host, cookie, json}, R"({"op":"close"})", 200, "false"},
      {"stand-in calls", "GET", "/__devhost/calls", {host, cookie}, "", 200,
       R"([{"call":"close","window":"main"},{"call":"hide","window":"main"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http r = request(port, c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.head << "\n" << r.body;
    if (!c.expected_body.empty()) {
      EXPECT_EQ(r.body, c.expected_body);
    }
    // The token query is answered with a redirect to the path asked for, and the cookie set here
    // then stands in for the query.
    if (c.status == 303) {
      EXPECT_NE(r.head.find("Set-Cookie: harkwell_devhost_token=tok-123; Path=/; HttpOnly"), std::string::npos);
      EXPECT_NE(r.head.find("Location: /private/x"), std::string::npos);
    }
  }
  Http page = request(port, "GET", "/private/dashboard", {host, cookie});
  EXPECT_EQ(page.status, 200);
  // Position 0 means the page begins this way: the start-up script sits right after the opening
  // head tag, ahead of anything the page brings along.
  EXPECT_EQ(page.body.find("<!doctype html><html><head><script>window.__DESKTOP_INIT__ = "), 0u) << page.body;
  EXPECT_NE(page.body.find(R"("transport":"http")"), std::string::npos);

  // Destroying the last window ends the devhost with code 0.
  EXPECT_EQ(request(port, "POST", "/ipc/window_op", {host, cookie, json}, R"({"op":"destroy"})").status, 200);
  // No signal is sent in this test; if destroying the window did not end the devhost, this would
  // hang.
  EXPECT_EQ(devhost.join(), 0);
  fs::remove_all(dir);
}

}  // namespace

namespace {

// Counts the process's open descriptors, the server's included, since it runs in the same process.
// The one that reads the folder is in each count, so it cancels out when two counts are compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Connections its clients close do not cost the server a descriptor each, and a Range is
// answered once, by the same parser as asset://: what it refuses is served whole.
TEST(DevhostServer, ClosedConnectionsAndRangesItsParserRefuses) {
  const fs::path dir = fs::temp_directory_path() / ("harkwell-devhost-ka-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "clip.wav") << "0123456789";
  Builder b;
  b.window(WindowConfig{});
  b.asset_scope([dir = fs::weakly_canonical(dir)](const fs::path& p) { return p.parent_path() == dir; });
  ServedDevhost devhost(b, "t");
  const std::uint16_t port = devhost.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  const std::string token = "X-Desktop-Token: t";

  // Taken once the devhost is up, so that its own listening socket is part of the baseline.
  const std::size_t before = open_descriptors();
  // Each connection is asked to stay open and is then closed by the client. A server that kept its
  // side would end about 300 descriptors above the baseline, well over the margin of 20.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(request(port, "GET", "/", {host, token}, {}, true).status, 200) << "connection " << i;
  }
  // The server sees each close a moment later.
  for (int i = 0; i < 1000 && open_descriptors() > before + 20; ++i) {
    // At 10 ms a round, the wait gives up after about 10 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(open_descriptors(), before + 20);

  const std::string clip = "/asset/" + (dir / "clip.wav").string().substr(1);
  struct Case {
    const char* range;
    int status;
    std::string body;
    const char* content_range;  // nullptr: none
  };
  // The file has 10 bytes, so "-3" means bytes 7 to 9. A reversed, multiple, empty or malformed
  // range, or another unit, is ignored and the whole file comes with 200 and no Content-Range.
  // "10-" is well formed but starts right at the end, so it gets 416 and the size alone.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=5-3", 200, "0123456789", nullptr},
      {"bytes=0-1,5-6", 200, "0123456789", nullptr},
      {"bytes=-", 200, "0123456789", nullptr},
      {"bytes=x-1", 200, "0123456789", nullptr},
      {"items=0-1", 200, "0123456789", nullptr},
      {"bytes=10-", 416, "", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    // Both ways of connecting have to give the same answer.
    for (bool keep_alive : {false, true}) {
      Http r = request(port, "GET", clip, {host, token, std::string("Range: ") + c.range}, {}, keep_alive);
      EXPECT_EQ(r.status, c.status) << r.head;
      // The body of a 416 is left open here.
      if (c.status != 416) {
        EXPECT_EQ(r.body, c.body);
      }
      const auto at = r.head.find("Content-Range: ");
      if (c.content_range) {
        ASSERT_NE(at, std::string::npos) << r.head;
        // The value starts after the 15 characters of the field's name, colon and blank, and runs
        // to the end of the line.
        EXPECT_EQ(r.head.substr(at + 15, r.head.find("\r\n", at) - at - 15), c.content_range);
      } else {
        EXPECT_EQ(at, std::string::npos) << r.head;
      }
    }
  }
  // Pages are never cut by a Range.
  EXPECT_EQ(request(port, "GET", "/", {host, token, "Range: bytes=0-3"}).status, 200);

  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(devhost.join(), 0);
  fs::remove_all(dir);
}

TEST(DevhostServer, SigtermRunsTheQuitHookAndEndsWithZero) {
  Builder b;
  b.window(WindowConfig{});
  // Needs no lock: the hook writes it before the devhost's thread ends, and the test reads it
  // after joining that thread.
  bool quit_hook_ran = false;
  b.on_quit([&] { quit_hook_ran = true; });
  ServedDevhost devhost(b, "t");
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(devhost.join(), 0);
  EXPECT_TRUE(quit_hook_ran);
}

}  // namespace

namespace {

// A page's event stream as a browser opens it: the WebSocket handshake on a socket the test
// closes when the "page" goes.
int open_event_stream(std::uint16_t port, const std::string& page) {
  // Returns the open socket, which the caller has to close, or -1 if the connection or the
  // handshake failed. The cookie is fixed to "t", so the devhost must be served with that token.
  const int fd = connect_loopback(port);
  if (fd < 0) return -1;
  // The token travels as a cookie because a page cannot add header fields of its own to a
  // WebSocket handshake.
  const std::string text = "GET /events?page=" + page + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nCookie: harkwell_devhost_token=t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string reply;
  // Read one byte at a time up to the blank line, so that nothing the server sends after the
  // handshake is swallowed.
  char c;
  while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) reply += c;
  // 101 is the answer that switches protocols; on any other the socket is closed here, as the
  // caller gets no descriptor to close.
  if (reply.rfind("HTTP/1.1 101", 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DevhostServer, APageLoadIsGoneWhenItsLastEventStreamCloses) {
  Builder b;
  b.window(WindowConfig{});
  // The hook may run on the devhost's thread while the test reads the list, so both sides take
  // this lock.
  std::mutex mutex;
  std::vector<std::string> gone;
  b.on_page_gone([&](AppHandle&, const std::string& page) {
    std::lock_guard lock(mutex);
    gone.push_back(page);
  });
  // Hands out a copy made under the lock, so comparisons work on a list that no longer changes.
  auto gone_now = [&] {
    std::lock_guard lock(mutex);
    return gone;
  };
  // Waits up to 5 seconds for the expected number of pages and then 100 ms more, so a surplus
  // report would be seen too. It returns what is there even if the number was not reached.
  auto settles = [&](std::size_t count) {
    for (int i = 0; i < 500 && gone_now().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // and nothing more comes
    return gone_now();
  };
  ServedDevhost devhost(b, "t");
  const std::uint16_t port = devhost.port();

  const int a = open_event_stream(port, "load-a");
  const int b1 = open_event_stream(port, "load-b");
  const int b2 = open_event_stream(port, "load-b");  // the same page load twice
  // Left open until after the devhost has ended, to show what quitting does with a live stream.
  const int still_open = open_event_stream(port, "load-c");
  ASSERT_GE(a, 0);
  ASSERT_GE(b1, 0);
  ASSERT_GE(b2, 0);
  ASSERT_GE(still_open, 0);
  ::close(a);
  EXPECT_EQ(settles(1), std::vector<std::string>{"load-a"});
  ::close(b1);
  // Asks for two although one is expected: the full wait passes, giving a wrong report for load-b
  // the time to arrive.
  EXPECT_EQ(settles(2), std::vector<std::string>{"load-a"}) << "load-b still has a stream";
  ::close(b2);
  EXPECT_EQ(settles(2), (std::vector<std::string>{"load-a", "load-b"}));

  // Quitting ends the remaining streams without telling: the quit hook covers them.
  ::kill(::getpid(), SIGTERM);
  // Joined before the client closes its side, so it is the server that ends this stream.
  const int code = devhost.join();
  ::close(still_open);
  EXPECT_EQ(code, 0);
  // load-c does not appear: its stream was ended by the quit.
  EXPECT_EQ(gone_now(), (std::vector<std::string>{"load-a", "load-b"}));
}

// Event streams are capped: past the cap an upgrade is refused with an answer that says why,
// and a stream closed makes room again. Calls go on meanwhile.
TEST(DevhostServer, EventStreamsAreCapped) {
  Builder b;
  b.window(WindowConfig{});
  ServedDevhost devhost(b, "t");
  const std::uint16_t port = devhost.port();
  std::vector<int> streams;
  // Fills the cap exactly, with a page name of its own for each stream.
  for (std::size_t i = 0; i < kMaxDevhostEventStreams; ++i) {
    streams.push_back(open_event_stream(port, "p" + std::to_string(i)));
    ASSERT_GE(streams.back(), 0) << i;
  }
  // The token has to stay second in this list, because it is removed by position further down.
  const std::vector<std::string> with_token = {"Host: 127.0.0.1:" + std::to_string(port), "X-Desktop-Token: t",
                                               "Upgrade: websocket", "Connection: Upgrade",
                                               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                               "Sec-WebSocket-Version: 13"};
  const Http refused = request(port, "GET", "/events?page=over", with_token);
  EXPECT_EQ(refused.status, 429) << refused.head;
  // The number in the text is the cap, so changing kMaxDevhostEventStreams means changing it here.
  EXPECT_EQ(refused.body, "too many event streams open (64): close one first");
  // Without the token the answer says nothing about streams.
  std::vector<std::string> without_token = with_token;
  // Takes out the token field and leaves the rest of the upgrade as it was; the refusal must then
  // be 403 and not 429.
  without_token.erase(without_token.begin() + 1);
  EXPECT_EQ(request(port, "GET", "/events?page=over", without_token).status, 403);
  // Calls are still answered.
  EXPECT_EQ(request(port, "GET", "/index.html", {"Host: 127.0.0.1:" + std::to_string(port), "X-Desktop-Token: t"}).status,
            200);

  ::close(streams.back());
  // Taken off the list because it is closed already; the loop at the end must not close that
  // number again.
  streams.pop_back();
  int again = -1;
  // The server notices the closed socket a little later, so the upgrade is tried up to 200 times,
  // 10 ms apart. A refused attempt closes its own socket and so leaves nothing behind.
  for (int i = 0; i < 200 && again < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    again = open_event_stream(port, "again");
  }
  EXPECT_GE(again, 0) << "a closed stream makes room";
  streams.push_back(again);
  for (int fd : streams) ::close(fd);
}

}  // namespace

namespace {

// The common set-up: a window, the event service that answers the emit calls, and a scope that
// admits the files directly in `dir`. The folder should exist beforehand, so that links in its
// path are resolved.
void serve_assets_of(Builder& b, const fs::path& dir) {
  b.window(WindowConfig{});
  b.service(std::make_shared<EventService>());
  b.asset_scope([dir = fs::weakly_canonical(dir)](const fs::path& p) { return p.parent_path() == dir; });
}

// This and the helpers below produce complete header lines with their line end; a request still
// needs one more "\r\n" to close its head.
const std::string kToken = "X-Desktop-Token: t\r\n";
const std::string kEmit = "POST /ipc/plugin%3Aevent%7Cemit HTTP/1.1\r\n";

// Takes the number by itself, independent of any body, so a test can announce 300 MB and send
// nothing.
std::string length(std::uint64_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

std::string host_of(std::uint16_t port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// Every request is judged on its head: without the token, for another host, with a body
// over the cap or a body its method and path do not take, it is answered before a byte of
// the body is sent, and its connection closed.
// The usual deadline: a 16 MiB body on a loaded machine may take longer than a short one.
TEST(DevhostServer, RefusesOnTheHeadBeforeAnyBody) {
  const fs::path dir = fs::temp_directory_path() / ("harkwell-devhost-head-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "clip.wav") << "0123456789";
  // Asking for the last 5 bytes of this file has nothing to return; the table expects a 200 with
  // an empty body.
  std::ofstream(dir / "empty.wav") << "";
  Builder b;
  serve_assets_of(b, dir);
  // Our pages may call everything but "...|refused".
  struct AllButRefused final : AccessCheck {
    // The key joins plugin and command, as in "plugin:event|refused". nullopt refuses the call, an
    // Admission lets it through.
    std::optional<Admission> admit(std::string_view key, std::string_view, const PageOrigin&) const override {
      if (key.ends_with("|refused")) return std::nullopt;
      return Admission{};
    }
  };
  b.access_check(std::make_shared<AllButRefused>());
  ServedDevhost devhost(b, "t");
  const std::uint16_t port = devhost.port();
  const std::string host = host_of(port);
  const std::string& token = kToken;
  const std::string& emit = kEmit;
  const std::string clip = "GET /asset/" + (dir / "clip.wav").string().substr(1) + " HTTP/1.1\r\n";
  const std::string empty = "GET /asset/" + (dir / "empty.wav").string().substr(1) + " HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string text;  // the whole request as sent: a declared body is never sent
    int status;
    std::string body;  // "*": not checked
  };
  // The cap is 16,777,216 bytes, or 0x1000000, so the chunk of 0x1000001 is one byte over; the
  // accepted body is the 13 characters of {"event":"x"}. The expected codes also fix which check
  // wins: an oversized body gets 403 without the token and 413 with it, while a wrong method (405)
  // or a call without a grant (400) is reported ahead of the body. The HEAD case expects no text
  // because such answers carry none.
  const Case cases[] = {
      {"300 MB without the token", emit + host + length(300'000'000) + "\r\n", 403, "forbidden"},
      {"300 MB for another host", emit + "Host: attacker.example:" + std::to_string(port) + "\r\n" + token +
                                      length(300'000'000) + "\r\n", 403, "forbidden"},
      {"chunks without the token", emit + host + "Transfer-Encoding: chunked\r\n\r\n", 403, "forbidden"},
      {"with the token, over the cap", emit + host + token + length(kMaxDevhostBodyBytes + 1) + "\r\n", 413,
       "the body is larger than 16777216 bytes"},
      {"with the token, chunks over the cap", emit + host + token + "Transfer-Encoding: chunked\r\n\r\n" +
                                                  "1000001\r\n" + std::string(0x1000001, 'x') + "\r\n", 413,
       "the body is larger than 16777216 bytes"},
      {"with the token, within the cap", emit + host + token + "Content-Type: application/json\r\n" + length(13) +
                                             "\r\n" + R"({"event":"x"})", 200, "null"},
      {"two Host fields, the wrong one first", "GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(port) +
                                                   "\r\n" + host + token + "\r\n", 400, "*"},
      {"an absolute target naming another host",
       "GET http://attacker.example:" + std::to_string(port) + "/ HTTP/1.1\r\n" + host + token + "\r\n", 400, "*"},
      {"a range", clip + host + token + "Range: bytes=2-4\r\n\r\n", 206, "234"},
      {"a range under If-Range", clip + host + token + "Range: bytes=2-4\r\nIf-Range: \"x\"\r\n\r\n", 200,
       "0123456789"},
      {"a suffix of an empty file", empty + host + token + "Range: bytes=-5\r\n\r\n", 200, ""},
      {"a keep-alive page", "GET / HTTP/1.1\r\n" + host + token + "Connection: keep-alive\r\n\r\n", 200, "*"},
      // Nothing but a call takes a body: the rest is refused on its method and path alone.
      {"a GET with a wrong token query and a body", "GET /?token=nope HTTP/1.1\r\n" + host +
                                                         length(kMaxDevhostBodyBytes) + "\r\n", 403, "forbidden"},
      {"a GET with the token query and a body", "GET /private/x?token=t HTTP/1.1\r\n" + host + length(1000) + "\r\n",
       413, "no body is taken"},
      {"a GET without the token, with a body", "GET / HTTP/1.1\r\n" + host + length(1000) + "\r\n", 403, "forbidden"},
      {"a GET with the token and a body", "GET / HTTP/1.1\r\n" + host + token + length(1000) + "\r\n", 413,
       "no body is taken"},
      {"a chunked GET of an asset", clip + host + token + "Transfer-Encoding: chunked\r\n\r\n", 413,
       "no body is taken"},
      {"a HEAD with a body", "HEAD / HTTP/1.1\r\n" + host + token + length(1000) + "\r\n", 413, ""},
      {"a call that is not a POST, with a body", "PUT /ipc/plugin%3Aevent%7Cemit HTTP/1.1\r\n" + host + token +
                                                     length(1000) + "\r\n", 405, "calls are POST requests"},
      {"a body for a page", "POST /index.html HTTP/1.1\r\n" + host + token + length(1000) + "\r\n", 413,
       "no body is taken"},
      {"a call no grant admits, with a body", "POST /ipc/plugin%3Aevent%7Crefused HTTP/1.1\r\n" + host + token +
                                                  length(1000) + "\r\n", 400,
       "Command plugin:event|refused not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Returning at all shows that the server closed the connection, even where the announced body
    // never came.
    const Http r = exchange(port, c.text);  // read until the server closes
    EXPECT_EQ(r.status, c.status) << r.head;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    // Holds for successful answers too, including the request that asked for keep-alive.
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << r.head;
  }
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(devhost.join(), 0);
  fs::remove_all(dir);
}

// A head that does not come in time, or a body that stops half way, ends the connection;
// the event stream outlives the deadline.
TEST(DevhostServer, ClosesWhatDoesNotArriveInTime) {
  const fs::path dir = fs::temp_directory_path() / ("harkwell-devhost-late-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Builder b;
  serve_assets_of(b, dir);
  // A deadline of 300 ms keeps the waiting cases short; the stream check below relies on its own
  // wait being longer.
  ServedDevhost devhost(b, "t", std::chrono::milliseconds(300));
  const std::uint16_t port = devhost.port();
  const std::string host = host_of(port);
  const std::string& token = kToken;
  const std::string& emit = kEmit;
  // Each text leaves the server waiting for something: a first byte, the end of the head, the
  // other 91 of 100 announced bytes, or the protocol switch that "/" does not offer.
  const std::pair<const char*, std::string> waiting[] = {
      {"idle", ""},
      {"a head without its end", "GET / HTTP/1.1\r\n" + host + token},
      {"a body that stops half way", emit + host + token + length(100) + "\r\n{\"event\":"},
      {"an upgrade that does not happen", "GET / HTTP/1.1\r\n" + host + token +
                                              "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
  };
  for (const auto& [what, text] : waiting) EXPECT_TRUE(closed_by_server(port, text)) << what;
  // The event stream, open longer than the deadline, stays.
  const int stream = open_event_stream(port, "p");
  ASSERT_GE(stream, 0);
  // One second, more than three times the deadline, so a stream under the same rule would have
  // been closed by then.
  timeval limit{1, 0};
  ::setsockopt(stream, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char c;
  // -1 means that the limit ran out with the connection still open; an orderly close by the server
  // would give 0.
  EXPECT_EQ(::recv(stream, &c, 1, 0), -1) << "the stream was closed";
  ::close(stream);
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(devhost.join(), 0);
  fs::remove_all(dir);
}

}  // namespace

namespace {

using harkwell::test_support::Swap;

// A 1 x 1 PNG.
constexpr unsigned char kTinyPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0b, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
    0x01, 0x7a, 0x5e, 0xab, 0x3f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// A call as a page makes it; with a receive limit, so a host that stopped answering shows as
// status 0 instead of a test that never ends.
Http call(std::uint16_t port, const std::string& command, const std::string& body) {
  // The command must come percent-encoded, with %3A for the colon and %7C for the bar, since it
  // goes into the path unchanged.
  return harkwell::test_support::exchange(port, "POST /ipc/" + command + " HTTP/1.1\r\n" + host_of(port) + kToken +
                            "Content-Type: application/json\r\n" + length(body.size()) + "\r\n" + body);
}

// The resource table full of one kind: the next object of any kind is refused with an error
// answer (never by ending the process), and the devhost goes on answering.
TEST(DevhostServer, AFullResourceTableRefusesTheNextObjectOfAnyKind) {
  const fs::path dir = fs::temp_directory_path() / ("harkwell-devhost-table-" + std::to_string(::getpid()));
  fs::create_directories(dir / "icons");
  std::ofstream(dir / "icons" / "32x32.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng);
  struct Kind {
    const char* name;
    std::string command, body;
  };
  // One call for each kind of object, each adding one entry to the table. The image is read from
  // the folder that add_window_services gets below.
  const std::vector<Kind> kinds = {
      {"image", "plugin%3Aimage%7Cfrom_path", Json{{"path", (dir / "icons" / "32x32.png").string()}}.dump()},
      {"menu", "plugin%3Amenu%7Cnew", R"({"kind":"Menu","options":{"items":[]}})"},
      {"tray", "plugin%3Atray%7Cnew", R"({"options":{}})"},
  };
  // Each round has its own builder and devhost, so the table starts empty; the devhost is stopped
  // by its destructor when the round ends.
  for (const auto& filled : kinds) {
    SCOPED_TRACE(std::string("a table of ") + filled.name + "s");
    Builder b;
    b.window(WindowConfig{});
    b.service(std::make_shared<EventService>());
    add_window_services(b, {dir});
    ServedDevhost devhost(b, "t");
    const std::uint16_t port = devhost.port();
    // Fills the table to the last place. A refusal before that would mean that something else
    // holds entries, and the message then says at which object.
    for (std::size_t i = 0; i < ResourceTable::kMaxResources; ++i) {
      const Http made = call(port, filled.command, filled.body);
      ASSERT_EQ(made.status, 200) << "object " << i << ": " << made.body;
    }
    // Tries the kind that filled the table as well as the other two: the limit counts them
    // together, not one by one.
    for (const auto& next : kinds) {
      const Http refused = call(port, next.command, next.body);
      EXPECT_EQ(refused.status, 400) << next.name;
      EXPECT_EQ(refused.body, "too many resources open (1024): close one first") << next.name;
    }
    // Emitting an event makes no object, so it must still work with the table full.
    const Http plain = call(port, "plugin%3Aevent%7Cemit", R"({"event":"x"})");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, "null");
  }
  fs::remove_all(dir);
}

// A file over the size served in one read goes out in pieces, from the file the request
// checked: a link or a FIFO renamed onto its name right at the check (the scope below makes
// the swap as it is asked) serves no byte of another file and holds up nothing: a call made
// meanwhile is answered.
TEST(DevhostServer, ALargeAssetIsServedFromTheFileThatWasChecked) {
  const fs::path dir = fs::temp_directory_path() / ("harkwell-devhost-large-" + std::to_string(::getpid()));
  fs::create_directories(dir / "assets");
  // The folder is resolved first because the scope below compares whole paths: spelled
  // differently, `big` would never match and the swap would not happen. `outside` lies beside the
  // served folder, not in it.
  const fs::path big = fs::weakly_canonical(dir / "assets") / "big.wav", outside = dir / "outside.wav";
  // 1 MiB more than one read may serve, so the answer has to go out in pieces.
  const std::size_t size = kMaxRangeBytes + (1 << 20);
  // Filled with O while the asset holds I, so a single O in an answer gives away the wrong file.
  std::ofstream(outside, std::ios::binary) << std::string(size, 'O');
  // Guards `armed`, which the test's thread sets and the scope reads while the devhost handles a
  // request.
  std::mutex mutex;
  std::optional<Swap> armed;
  Builder b;
  serve_assets_of(b, dir / "assets");
  b.asset_scope([&, home = big.parent_path()](const fs::path& p) {
    std::lock_guard lock(mutex);
    // The exchange disarms as it fires, so a case gets one swap however often the scope is asked.
    // The answer is unaffected: it goes by the path, which still lies in the folder.
    if (armed && p == big) harkwell::test_support::swap_in(big, *std::exchange(armed, std::nullopt), outside);
    return p.parent_path() == home;
  });
  ServedDevhost devhost(b, "t");
  const std::uint16_t port = devhost.port();
  const std::string get = "GET /asset/" + big.string().substr(1) + " HTTP/1.1\r\n" + host_of(port) + kToken + "\r\n";
  struct Case {
    const char* name;
    // nullopt leaves the file alone, as the control case.
    std::optional<Swap> swap;
    int status;
  };
  const Case cases[] = {
      {"nothing swapped", std::nullopt, 200},
      {"a link to another file", Swap::Link, 404},
      {"a FIFO", Swap::Fifo, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a link or a FIFO under this name. Writing without removing it
    // first would go through the link into the outside file, or wait for a reader of the FIFO.
    fs::remove(big);
    std::ofstream(big, std::ios::binary) << std::string(size, 'I');
    {
      // Armed once the file is complete, and in a block of its own: the scope takes the same lock,
      // so it has to be free before the request is sent.
      std::lock_guard lock(mutex);
      armed = c.swap;
    }
    // Fetched on another thread so that the call below can be made while the asset is being
    // served.
    auto served = std::async(std::launch::async, [&] { return harkwell::test_support::exchange(port, get); });
    // If the swapped-in FIFO held up the whole devhost, this call would show it.
    const Http plain = call(port, "plugin%3Aevent%7Cemit", R"({"event":"x"})");
    EXPECT_EQ(plain.status, 200) << "a call made meanwhile";
    const Http r = served.get();
    EXPECT_EQ(r.status, c.status) << r.head;
    // Checked for refused cases too: the error answer must not contain bytes from outside either.
    EXPECT_EQ(r.body.find('O'), std::string::npos) << "bytes of another file";
    if (c.status == 200) {
      EXPECT_EQ(r.body, std::string(size, 'I'));
      // The length announced is that of the whole file, although it is read piece by piece.
      EXPECT_NE(r.head.find("Content-Length: " + std::to_string(size)), std::string::npos) << r.head;
      EXPECT_NE(r.head.find("Accept-Ranges: bytes"), std::string::npos) << r.head;
    }
  }
  ::kill(::getpid(), SIGTERM);
  EXPECT_EQ(devhost.join(), 0);
  fs::remove_all(dir);
}

}  // namespace

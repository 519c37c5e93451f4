/*
 * Serves the application's pages, calls and assets over HTTP on the loopback address, with
 * in-memory windows in place of real ones. A request is first judged on its head, then on_request
 * checks it again and sends it to the call, asset, record or page branch by its path. Events and
 * channel messages travel the other way, as text over the websockets in sockets_. Replies and
 * messages are queued with post_main, so the sockets and paused messages are touched from the main
 * loop. run() must set up services, windows and listener before the loop, and clears the shared
 * alive flag before it tears them down.
 */
#include "platform/desktop/devhost.h"
#include "platform/desktop/app_base.h"

#include "platform/desktop/asset.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/file_body.h"
#include "platform/desktop/loopback_listener.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>

namespace harkwell::desktop {

namespace {

// A call's admission on its head, kept on its message until the call is made.
constexpr const char* kScopeKeys = "harkwell-scope-keys";

// Large assets go out as fast as the client takes them, a piece at a time.
constexpr BodyPace kAssetPieces{1 << 20, 1 << 20};

bool same_text(std::string_view a, std::string_view b) {
  // Constant time for equal lengths: the token must not leak through timing.
  if (a.size() != b.size()) return false;
  // Differences pile up in diff and no later byte can clear them: "ab" against "ac" leaves 'b' ^
  // 'c' = 1, so the result is false although the first byte matched.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Strips spaces alone, not tabs. The result is a view into the caller's text and must not outlive
// it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Walks the "name=value" pairs and returns the first match, or an empty string when there is none.
// For "a=1; k=x=y" and the name "k", the first pass drops "a=1;", the second trims " k=x=y" and
// splits at its first '=', giving "x=y".
std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = trim(header.substr(0, semi));
    auto eq = part.find('=');
    if (eq != std::string_view::npos && trim(part.substr(0, eq)) == name) return std::string(trim(part.substr(eq + 1)));
    // The last pair has no semicolon. Without this break, npos + 1 would wrap to 0, nothing would
    // be removed and the loop would never end.
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

}  // namespace

// Host and Origin must name this very port: with port 8080, "localhost:8080" passes and
// "localhost:8081" does not. A missing Origin is accepted, a missing Host is not. A token header,
// when present, decides alone: a wrong one is refused even if the cookie is right.
bool devhost_request_allowed(std::string_view host, std::string_view origin, std::string_view cookie_header,
                             std::string_view token_header, std::string_view token, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (host != "127.0.0.1:" + p && host != "localhost:" + p) return false;
  if (!origin.empty() && origin != "http://127.0.0.1:" + p && origin != "http://localhost:" + p) return false;
  // Must come before the comparisons: a missing cookie yields an empty string, which would equal
  // an empty token.
  if (token.empty()) return false;
  if (!token_header.empty()) return same_text(token_header, token);
  return same_text(cookie_value(cookie_header, kDevhostCookie), token);
}

namespace {

class HeadlessApp;

// A window that exists only as a record of what it was asked to do.
class StandInWindow final : public Window {
 public:
  StandInWindow(HeadlessApp& app, WindowConfig config) : app_(app), config_(std::move(config)) {}
  const std::string& label() const override { return config_.label; }
  void show() override { visible_ = true; note("show"); }
  void hide() override { visible_ = false; note("hide"); }
  void set_focus() override { note("set_focus"); }
  void unminimize() override { note("unminimize"); }
  void close() override;
  void destroy() override;
  bool is_visible() const override { return visible_; }
  std::string url() const override { return url_; }

  void note(const char* what);
  HeadlessApp& app_;
  WindowConfig config_;
  // A window counts as visible from its creation, with no "show" entry in the record.
  bool visible_ = true;
  std::string url_;
};

// Must be owned by a shared_ptr, since serve_ipc calls shared_from_this() to give each call a
// bridge that keeps the application alive.
class HeadlessApp final : public AppBase<StandInWindow>, public Bridge, public std::enable_shared_from_this<HeadlessApp> {
 public:
  // The base is initialised before the members, so args is taken out first and the rest of the
  // options is moved afterwards.
  HeadlessApp(Builder& builder, DevhostOptions options)
      : AppBase(builder, std::move(options.args)), options_(std::move(options)) {}

  bool headless() const override { return true; }
  void emit(const std::string& event, const Json& payload) override { emit(std::optional<std::string>(), event, payload); }
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    emit(std::optional<std::string>(label), event, payload);
  }
  // Only asks the loop to stop; run() returns the code after its clean-up. loop_ is null before
  // run() creates it and after run() releases it, hence the check.
  void exit(int code) override {
    exit_code_ = code;
    quitting_ = true;
    windows_.clear();
    if (loop_) g_main_loop_quit(loop_);
  }
  void record_stand_in(Json call) override {
    std::lock_guard lock(record_mutex_);
    records_.push_back(std::move(call));
  }

  // Bridge: every page of the devhost belongs to the stand-in window it names (all "main").
  void emit(const std::optional<std::string>& target, const std::string& event, const Json& payload) override {
    Json m = {{"kind", "event"}, {"event", event}, {"target", target ? Json(*target) : Json(nullptr)},
              {"payload", payload}};
    // With the replace handler, invalid UTF-8 in a payload becomes replacement characters; the
    // default handler would throw.
    send_to_pages(std::nullopt, m.dump(-1, ' ', false, Json::error_handler_t::replace), target);
  }
  void channel_send(const std::string& page, std::uint64_t id, const Json& message) override {
    Json m = {{"kind", "channel"}, {"id", id}, {"message", message}};
    send_to_pages(page, m.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  int run();

  // A page's event stream ends when the page goes (reload, closed tab, crash): the page
  // load is gone once no stream of it is left.
  void socket_closed(SoupWebsocketConnection* conn) {
    auto it = sockets_.find(conn);
    if (it == sockets_.end()) return;
    // The name is copied because the erase destroys the map entry, and the erase comes first so
    // that the search below sees only the remaining streams.
    const std::string page = it->second;
    sockets_.erase(it);
    g_object_unref(conn);
    // A stream that named no page cannot tell which page went, and while quitting no page is
    // reported as gone.
    if (page.empty() || quitting_ || !builder_.page_gone_handler_) return;
    // With two streams open for one page, closing the first returns here and closing the second
    // reaches the handler.
    for (const auto& [other, other_page] : sockets_)
      if (other_page == page) return;
    builder_.page_gone_handler_(*this, page);
  }

  // The handler may veto by setting close_prevented, and the window then stays. Without a handler
  // the close goes through. destroy() skips this question and goes straight to window_destroyed.
  void window_close_requested(StandInWindow& w) {
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    if (builder_.window_event_handler_) builder_.window_event_handler_(*this, w, event);
    if (!event.close_prevented) window_destroyed(w);
  }
  void window_destroyed(StandInWindow& w) {
    // Copied, because the queued job runs later and must not depend on the window object.
    const std::string label = w.label();
    WindowEvent event{WindowEvent::Kind::Destroyed};
    if (builder_.window_event_handler_) builder_.window_event_handler_(*this, w, event);
    // Erase later: the caller may still be inside the window's own method.
    run_on_main([this, label] {
      windows_.erase(label);
      // Losing the last window ends the loop with code 0.
      if (windows_.empty()) exit(0);
    });
  }

 private:
  std::string default_label() const {
    return builder_.windows_.empty() ? std::string("main") : builder_.windows_.front().label;
  }
  // target: deliver only while a window of that label exists (every page here is one).
  void send_to_pages(std::optional<std::string> page, std::string text, std::optional<std::string> target = {}) {
    // The filters below run when the job does, not when the message is sent: a window or stream
    // that went in between simply gets nothing. The strings are moved into the job, so callers
    // need not keep them.
    post_main(alive_, [this, page = std::move(page), text = std::move(text), target = std::move(target)] {
      if (target && !windows_.count(*target)) return;
      for (auto& [conn, conn_page] : sockets_) {
        if (page && *page != conn_page) continue;
        // A connection stays in the map until its "closed" signal, so it may already be closing,
        // and the library accepts text only on an open one.
        if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
          soup_websocket_connection_send_text(conn, text.c_str());
      }
    });
  }

  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self);
  static void on_socket(SoupServer*, SoupServerMessage* msg, const char* path, SoupWebsocketConnection* conn,
                        gpointer self);
  static void on_events_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                                gpointer self);
  std::string streams_refusal() const;
  bool allowed(SoupServerMessage* msg) const;
  std::optional<Refusal> judge(SoupServerMessage* msg) const;
  bool token_query_allowed(SoupServerMessage* msg, const char* given) const;
  void serve_page(SoupServerMessage* msg, const std::string& path);
  Call call_of(SoupServerMessage* msg, std::string_view encoded_command) const;
  void serve_ipc(SoupServerMessage* msg, std::string_view encoded_command);
  void serve_asset(SoupServerMessage* msg, const std::string& path, const std::string& range);

  DevhostOptions options_;  // its args moved to the shared members
  // Each key holds one reference, taken in on_socket and dropped in socket_closed or at the end of
  // run(). The value is the page the stream named, possibly empty.
  std::map<SoupWebsocketConnection*, std::string> sockets_;
  // Guards records_, which window calls append to and "/__devhost/calls" reads.
  std::mutex record_mutex_;
  Json records_ = Json::array();
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  // Empty until run() has a server to attach it to, and reset before that server is released.
  std::optional<LoopbackListener> listener_;
  // Zero until the listener is bound; the Host and Origin checks compare against it.
  std::uint16_t port_ = 0;
  int exit_code_ = 0;
  bool quitting_ = false;
};

// One entry per call, such as {"window": "main", "call": "show"}.
void StandInWindow::note(const char* what) { app_.record_stand_in({{"window", config_.label}, {"call", what}}); }
void StandInWindow::close() {
  note("close");
  app_.window_close_requested(*this);
}
void StandInWindow::destroy() {
  note("destroy");
  app_.window_destroyed(*this);
}

void set_text(SoupServerMessage* msg, int status, const std::string& mime, const std::string& body) {
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  // Replaces rather than appends, so answering the same message twice leaves one header.
  // "no-store" makes the browser ask again on each load.
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  // The body is copied because callers pass temporaries that are gone before the answer is sent.
  soup_server_message_set_response(msg, mime.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

bool HeadlessApp::allowed(SoupServerMessage* msg) const {
  return devhost_request_allowed(request_header(msg, "Host"), request_header(msg, "Origin"), request_header(msg, "Cookie"),
                                 request_header(msg, "X-Desktop-Token"), options_.token, port_);
}

// On the head, before any body: the token (or a page's "?token=", judged as its handler
// does), the method a path takes, and no body but a call's.
std::optional<Refusal> HeadlessApp::judge(SoupServerMessage* msg) const {
  const std::string method = soup_server_message_get_method(msg);
  GUri* uri = soup_server_message_get_uri(msg);
  if (method == "GET") {
    // Decoded as the server decodes the query it hands the handler.
    const char* query = g_uri_get_query(uri);
    GHashTable* params = query ? soup_form_decode(query) : nullptr;
    const char* given = params ? static_cast<const char*>(g_hash_table_lookup(params, "token")) : nullptr;
    // The value points into the table, so it is judged before the table is released; afterwards
    // only the two booleans are used.
    const bool token_query = given != nullptr, right = given && token_query_allowed(msg, given);
    if (params) g_hash_table_unref(params);
    // A token in the query settles the matter: a wrong one is refused even when the cookie is
    // right, just as in on_request.
    if (token_query) return right ? std::nullopt : std::optional<Refusal>(Refusal{403, "forbidden"});
  }
  if (!allowed(msg)) return Refusal{403, "forbidden"};
  const char* path = g_uri_get_path(uri);
  if (path && std::string_view(path).starts_with("/ipc/")) {
    if (method != "POST") return Refusal{405, "calls are POST requests"};
    // Skips the five characters of "/ipc/", so "/ipc/save" names the command "save".
    Call head = call_of(msg, path + 5);
    // The router judges the command from the head alone, so a refused call is answered before its
    // body is read. The scope keys are hung on the message, which frees them with itself.
    if (auto refused = router_.admit(head)) return Refusal{400, std::move(*refused)};
    // serve_ipc's call takes the admission over.
    if (head.admitted)
      g_object_set_data_full(G_OBJECT(msg), kScopeKeys, new std::vector<std::uint64_t>(std::move(head.scope_keys)),
                             +[](gpointer keys) { delete static_cast<std::vector<std::uint64_t>*>(keys); });
  } else if (soup_message_headers_get_content_length(soup_server_message_get_request_headers(msg)) > 0 ||
             !request_header(msg, "Transfer-Encoding").empty()) {
    // A chunked body announces no length and would read as 0 above, which is why Transfer-Encoding
    // is tested as well.
    return Refusal{413, "no body is taken"};
  }
  return std::nullopt;
}

// Checks the Host but neither Origin nor cookie, as a first visit has no cookie yet. run() refuses
// to start with an empty token, so an empty "?token=" cannot match.
bool HeadlessApp::token_query_allowed(SoupServerMessage* msg, const char* given) const {
  const std::string host = request_header(msg, "Host"), p = std::to_string(port_);
  return (host == "127.0.0.1:" + p || host == "localhost:" + p) && same_text(given, options_.token);
}

void HeadlessApp::on_request(SoupServer*, SoupServerMessage* msg, const char* path_c, GHashTable* query,
                             gpointer data) {
  auto* self = static_cast<HeadlessApp*>(data);
  const std::string path = path_c ? path_c : "/";
  const std::string method = soup_server_message_get_method(msg);
  // Each connection serves this one answer (LoopbackListener). Ranges are answered by our
  // own parser alone (as on asset://): the library would otherwise cut a second time whatever
  // we answer with 200, by rules of its own. A Range under If-Range is answered whole: these
  // answers carry no validator it could match.
  const std::string range = request_header(msg, "If-Range").empty() ? request_header(msg, "Range") : "";
  soup_message_headers_remove(soup_server_message_get_request_headers(msg), "Range");
  // "?token=" on a page sets the cookie, then shows the page without it.
  if (query && method == "GET") {
    if (auto* given = static_cast<const char*>(g_hash_table_lookup(query, "token"))) {
      if (self->token_query_allowed(msg, given)) {
        auto* h = soup_server_message_get_response_headers(msg);
        // HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps the browser from
        // sending it with requests that other sites start.
        soup_message_headers_append(
            h, "Set-Cookie", (std::string(kDevhostCookie) + "=" + self->options_.token + "; Path=/; HttpOnly; SameSite=Strict").c_str());
        // Only the path is kept: the whole query goes, other parameters included, so the token
        // leaves the address bar.
        soup_message_headers_append(h, "Location", path.c_str());
        set_text(msg, 303, "text/plain", "");
      } else {
        set_text(msg, 403, "text/plain", "forbidden");
      }
      // Leaves in both cases, so a wrong token never falls through to the cookie check.
      return;
    }
  }
  if (!self->allowed(msg)) {
    set_text(msg, 403, "text/plain", "forbidden");
    return;
  }
  if (path.starts_with("/ipc/")) {
    if (method != "POST") {
      set_text(msg, 405, "text/plain", "calls are POST requests");
      return;
    }
    // The view points into the local path, which lives until serve_ipc returns; serve_ipc decodes
    // the command into a string of its own.
    self->serve_ipc(msg, std::string_view(path).substr(5));
  } else if (path.starts_with("/asset/")) {
    // "/asset/" is seven characters: "/asset/a.png" passes on "a.png".
    self->serve_asset(msg, path.substr(7), range);
  } else if (path == "/__devhost/calls") {
    std::lock_guard lock(self->record_mutex_);
    set_text(msg, 200, "application/json", self->records_.dump());
  } else {
    self->serve_page(msg, path);
  }
}

// HTML gets the initial script and then each service's script, placed right after the opening head
// tag so that they run before the page's own. Other types go out unchanged.
void HeadlessApp::serve_page(SoupServerMessage* msg, const std::string& path) {
  auto file = options_.ui ? serve_ui(*options_.ui, path) : std::nullopt;
  if (!file) {
    set_text(msg, 404, "text/plain;charset=utf-8", "not found: " + path);
    return;
  }
  if (file->mime.starts_with("text/html")) {
    std::string script = page_init_script("http", default_label(), builder_.public_settings_);
    for (const auto& s : builder_.services_) script += "\n" + s->page_script();
    // A "</script>" inside a string would end the element early. "</" becomes "<\/", which means
    // the same in a JavaScript string, and the search resumes past the three characters just
    // written.
    for (std::size_t at = 0; (at = script.find("</", at)) != std::string::npos; at += 3) script.replace(at, 2, "<\\/");
    const std::string tag = "<script>" + script + "</script>";
    // The tag may carry attributes, so its '>' is looked up separately. In "<html><head><title>"
    // head is 6 and close is 11, so the script goes in at 12. Without a head tag it goes at the
    // very start.
    auto head = file->bytes.find("<head");
    auto close = head == std::string::npos ? std::string::npos : file->bytes.find('>', head);
    file->bytes.insert(close == std::string::npos ? 0 : close + 1, tag);
  }
  set_text(msg, 200, file->mime, file->bytes);
}

// A call's head as the request names it: the command, the window, the page.
Call HeadlessApp::call_of(SoupServerMessage* msg, std::string_view encoded_command) const {
  Call call;
  call.command = percent_decode(encoded_command);
  // The request does not name a window, so each call counts as coming from the first configured
  // one.
  call.window_label = default_label();
  call.page = request_header(msg, "X-Desktop-Page");
  // Both callers have checked the Host header by now, so the origin names this server's own
  // address.
  call.origin = PageOrigin{true, "http://" + request_header(msg, "Host") + "/"};
  return call;
}

// Pauses the message, hands the call to the router and returns; the answer may come much later and
// from another thread.
void HeadlessApp::serve_ipc(SoupServerMessage* msg, std::string_view encoded_command) {
  Call call = call_of(msg, encoded_command);
  if (auto* keys = static_cast<std::vector<std::uint64_t>*>(g_object_get_data(G_OBJECT(msg), kScopeKeys))) {
    // Copied, since the vector still belongs to the message. Without stored keys the call goes on
    // with admitted unset.
    call.scope_keys = *keys;
    call.admitted = true;
  }
  call.bridge = std::static_pointer_cast<Bridge>(shared_from_this());
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char *name, *value;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    // Names are stored in lower case so that lookups need not care how the client wrote them. When
    // a header is repeated, the last value stays.
    gchar* lower = g_ascii_strdown(name, -1);
    call.headers[lower] = value;
    g_free(lower);
  }
  GBytes* body_bytes = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(body_bytes, &size));
  // An empty body gives a null pointer, which must not reach the string constructor.
  std::string body(data ? data : "", size);
  g_bytes_unref(body_bytes);

  // Holds the message until the reply has been written; the matching unref is in the job posted by
  // the responder.
  g_object_ref(msg);
  // Without the pause the server would send an answer as soon as this handler returned, before the
  // reply exists.
  soup_server_message_pause(msg);
  Responder respond([msg, alive = alive_](Reply reply) {
    // The message may be touched only on the main loop, so just the conversion to a wire answer
    // happens on the replying thread.
    post_main(alive, [msg, answer = wire_answer(std::move(reply))] {
      set_text(msg, answer.status, answer.mime, answer.body);
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    });
  });
  if (auto error = read_call_body(call, std::move(body), request_header(msg, "Content-Type"), builder_)) {
    // A body that cannot be read still goes through the responder, as nothing else would unpause
    // the message.
    respond(Reply::error(std::move(*error)));
    return;
  }
  router_.route(std::move(call), respond);
}

// Answers in one of three ways: ready text when there is no file, pieces for a long slice, or one
// read into memory for the rest.
void HeadlessApp::serve_asset(SoupServerMessage* msg, const std::string& path, const std::string& range) {
  AssetAnswer a = answer_asset(path, builder_.asset_scope_, range);
  auto* h = soup_server_message_get_response_headers(msg);
  for (const auto& [name, value] : a.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  if (!a.file) {
    set_text(msg, a.status, a.mime, a.text);
    return;
  }
  if (a.length > kMaxRangeBytes) {  // a whole large file: read in pieces, off this thread
    soup_server_message_set_status(msg, 200, nullptr);
    soup_message_headers_set_content_type(h, a.mime.c_str(), nullptr);
    send_file_body(msg, std::move(a.file), a.offset, a.length, kAssetPieces);
    return;
  }
  try {
    set_text(msg, a.status, a.mime, read_slice(*a.file, a.offset, a.length));
  } catch (const std::exception& e) {
    // The file was found but reading it failed; the client gets the reason as text.
    set_text(msg, 404, "text/plain", e.what());
  }
}

std::string HeadlessApp::streams_refusal() const {
  return "too many event streams open (" + std::to_string(kMaxDevhostEventStreams) + "): close one first";
}

// Before the upgrade: a stream over the cap, or without the token, is refused with an answer.
void HeadlessApp::on_events_request(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  // Sets a status only to refuse. Leaving it unset lets the websocket handshake go on.
  auto* self = static_cast<HeadlessApp*>(data);
  if (!self->allowed(msg)) {
    set_text(msg, 403, "text/plain", "forbidden");
  } else if (self->sockets_.size() >= kMaxDevhostEventStreams) {
    set_text(msg, 429, "text/plain", self->streams_refusal());
  }
}

void HeadlessApp::on_socket(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn,
                            gpointer data) {
  auto* self = static_cast<HeadlessApp*>(data);
  // Once upgraded, a refusal can no longer be an HTTP status, so it is sent as a close code with a
  // reason.
  if (!self->allowed(msg)) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "forbidden");
    return;
  }
  // Handshakes under way together may pass the check before the upgrade.
  if (self->sockets_.size() >= kMaxDevhostEventStreams) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, self->streams_refusal().c_str());
    return;
  }
  std::string page;
  if (GUri* uri = soup_server_message_get_uri(msg); const char* q = g_uri_get_query(uri)) {
    if (GHashTable* params = g_uri_parse_params(q, -1, "&", G_URI_PARAMS_NONE, nullptr)) {
      // "/events?page=p1" ties the stream to "p1", the name channel_send and the page-gone handler
      // use. Without it the stream still gets events meant for all pages.
      if (auto* v = static_cast<const char*>(g_hash_table_lookup(params, "page"))) page = v;
      g_hash_table_unref(params);
    }
  }
  // The map's own reference; without it the key could dangle once the library drops its reference.
  g_object_ref(conn);
  self->sockets_[conn] = page;
  struct Closed {
    HeadlessApp* app;
    std::shared_ptr<Alive> alive;
  };
  g_signal_connect_data(
      conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* c, gpointer d) {
        auto* closed = static_cast<Closed*>(d);
        // Read through the shared flag and not through the application, which may be gone when a
        // late signal arrives.
        if (!closed->alive->alive) return;
        closed->app->socket_closed(c);
      }),
      new Closed{self, self->alive_}, [](gpointer d, GClosure*) { delete static_cast<Closed*>(d); },
      GConnectFlags{});
}

// Returns 101 when start-up fails, the services' own code when they end the run, and otherwise the
// code given to exit().
int HeadlessApp::run() {
  if (options_.token.empty()) {
    std::fprintf(stderr, "harkwell-devhost: a token is required\n");
    return 101;
  }
  RunningServices services(*this, builder_.services_);
  if (auto end = services.start()) return *end;
  for (const auto& config : builder_.windows_) {
    auto w = std::make_unique<StandInWindow>(*this, config);
    // For the record only: nothing is loaded from it, and the port is not known yet.
    w->url_ = "http://127.0.0.1/" + config.page;
    windows_[config.label] = std::move(w);
  }
  server_ = soup_server_new("server-header", "harkwell-devhost", nullptr);
  try {
    // The listener applies judge, the body limit and the deadline to requests. Its constructor
    // throws when it cannot listen, and the server is then released here because the clean-up
    // below is not reached.
    listener_.emplace(server_, options_.port,
                      LoopbackRules{[this](SoupServerMessage* m) { return judge(m); }, kMaxDevhostBodyBytes,
                                    options_.request_deadline});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "harkwell-devhost: %s\n", e.what());
    g_object_unref(server_);
    return 101;
  }
  // Read back before the loop handles any request, because the checks compare Host with it.
  port_ = listener_->port();
  // A null path takes whatever has no handler of its own; "/events" is registered separately
  // below.
  soup_server_add_handler(server_, nullptr, &HeadlessApp::on_request, this, nullptr);
  soup_server_add_websocket_handler(server_, "/events", nullptr, nullptr, &HeadlessApp::on_socket, this, nullptr);
  soup_server_add_early_handler(server_, "/events", &HeadlessApp::on_events_request, this, nullptr);

  loop_ = g_main_loop_new(nullptr, FALSE);
  auto quit = +[](gpointer self) -> gboolean {
    static_cast<HeadlessApp*>(self)->exit(0);
    // Keeps the source installed, so that its id is still valid for g_source_remove below.
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, quit, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, quit, this);
  int code = 0;
  try {
    if (builder_.setup_) builder_.setup_(*this);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
    // Skips the loop but not the clean-up, so the quit hook runs in this case too.
    code = 101;
  }
  if (code == 0) {
    // Called after the set-up step has succeeded and while the port is already bound.
    if (options_.on_ready) options_.on_ready(port_);
    g_main_loop_run(loop_);
    code = exit_code_;
    // Let answers already given (such as the one to the call that ended the loop) go out.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }
  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (builder_.quit_hook_) builder_.quit_hook_();
  alive_->alive = false;  // from here on, queued jobs and socket signals do nothing
  // Comes after the flag is cleared: a "closed" signal raised here would otherwise erase from the
  // map during this loop and drop the same reference twice.
  for (auto& [conn, page] : sockets_) {
    if (soup_websocket_connection_get_state(conn) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
    g_object_unref(conn);
  }
  sockets_.clear();
  soup_server_disconnect(server_);
  // Released while the server it was built on still exists.
  listener_.reset();
  g_object_unref(server_);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return code;
}

}  // namespace

int run_devhost(Builder& builder, DevhostOptions options) {
  // Shared ownership is required for shared_from_this(). A call still holding its bridge can keep
  // the application alive after run() returns.
  auto app = std::make_shared<HeadlessApp>(builder, std::move(options));
  return app->run();
}

}  // namespace harkwell::desktop

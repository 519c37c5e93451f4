#include "platform/desktop/loopback_listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

namespace harkwell::desktop {

namespace {

// The deadline's timer, kept until the request is in on the connection's remote address:
// the one object of ours that the library keeps with a connection handed to it as a stream,
// and gives back for each of its requests.
constexpr const char* kDeadline = "harkwell-deadline";

void cancel_deadline(SoupServerMessage* msg) {
  if (GSocketAddress* remote = soup_server_message_get_remote_address(msg))
    g_object_set_data(G_OBJECT(remote), kDeadline, nullptr);
}

int header_count(SoupServerMessage* msg, const char* name) {
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(msg));
  const char *n, *v;
  int count = 0;
  while (soup_message_headers_iter_next(&iter, &n, &v))
    if (g_ascii_strcasecmp(n, name) == 0) ++count;
  return count;
}

// Whether the request's address names the host of its Host field: the library builds the
// address from that field, unless the target comes in absolute form and names its own.
bool target_is_host(SoupServerMessage* msg) {
  GUri* target = soup_server_message_get_uri(msg);
  GUri* host = g_uri_parse(("http://" + request_header(msg, "Host") + "/").c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
  const bool same = target && host && g_uri_get_host(target) && g_uri_get_host(host) &&
                    g_ascii_strcasecmp(g_uri_get_host(target), g_uri_get_host(host)) == 0 &&
                    g_uri_get_port(target) == g_uri_get_port(host);
  if (host) g_uri_unref(host);
  return same;
}

bool declares_body(SoupServerMessage* msg) {
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  const SoupEncoding e = soup_message_headers_get_encoding(h);
  return e == SOUP_ENCODING_CHUNKED || e == SOUP_ENCODING_EOF || e == SOUP_ENCODING_UNRECOGNIZED ||
         (e == SOUP_ENCODING_CONTENT_LENGTH && soup_message_headers_get_content_length(h) > 0);
}

// Methods whose requests carry nothing to read.
bool bodiless(SoupServerMessage* msg) {
  const char* method = soup_server_message_get_method(msg);
  return g_strcmp0(method, "GET") == 0 || g_strcmp0(method, "HEAD") == 0;
}

bool body_over(SoupServerMessage* msg, std::uint64_t max_body) {
  SoupMessageHeaders* h = soup_server_message_get_request_headers(msg);
  const SoupEncoding e = soup_message_headers_get_encoding(h);
  if (e == SOUP_ENCODING_CONTENT_LENGTH) return static_cast<std::uint64_t>(soup_message_headers_get_content_length(h)) > max_body;
  return (e == SOUP_ENCODING_CHUNKED || e == SOUP_ENCODING_EOF) && max_body == 0;
}

// One request per connection: the library closes it after the answer, and the client knows.
void close_after_answer(SoupServerMessage* msg) {
  soup_message_headers_replace(soup_server_message_get_request_headers(msg), "Connection", "close");
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

struct HandAnswer {
  GIOStream* stream;
  std::string text;
};

}  // namespace

std::string request_header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

int listen_backlog() {
  // The kernel cuts any larger request down to net.core.somaxconn; ask for all of it.
  long most = SOMAXCONN;
  if (FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    long value = 0;
    if (std::fscanf(f, "%ld", &value) == 1 && value > most) most = value;
    std::fclose(f);
  }
  return static_cast<int>(std::min<long>(most, std::numeric_limits<int>::max()));
}

LoopbackListener::LoopbackListener(SoupServer* server, std::uint16_t port, LoopbackRules rules)
    : server_(server), rules_(std::move(rules)), context_(g_main_context_ref_thread_default()) {
  GError* error = nullptr;
  GSocketAddress* bound = nullptr;
  // As GSocketListener would, but with the whole queue and an accept loop of our own.
  socket_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (socket_) {
    g_socket_set_blocking(socket_, FALSE);  // the accept loop stops when none waits
    g_socket_set_listen_backlog(socket_, listen_backlog());
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* wanted = g_inet_socket_address_new(loopback, port);
    if (g_socket_bind(socket_, wanted, TRUE, &error) && g_socket_listen(socket_, &error))
      bound = g_socket_get_local_address(socket_, &error);
    g_object_unref(wanted);
    g_object_unref(loopback);
  }
  if (!bound) {
    const std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    if (socket_) g_object_unref(socket_);
    g_main_context_unref(context_);
    throw std::runtime_error("cannot listen: " + why);
  }
  port_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  started_handler_ = g_signal_connect(server_, "request-started", G_CALLBACK(&LoopbackListener::on_request_started), this);
  read_handler_ = g_signal_connect(server_, "request-read", G_CALLBACK(&LoopbackListener::on_request_read), this);
  accept_when_ready();
}

LoopbackListener::~LoopbackListener() {
  g_signal_handler_disconnect(server_, started_handler_);
  g_signal_handler_disconnect(server_, read_handler_);
  for (GSource* source : {accepting_, paused_}) {
    if (!source) continue;
    g_source_destroy(source);
    g_source_unref(source);
  }
  g_socket_close(socket_, nullptr);
  g_object_unref(socket_);
  g_main_context_unref(context_);
}

void LoopbackListener::accept_when_ready() {
  accepting_ = g_socket_create_source(socket_, G_IO_IN, nullptr);
  g_source_set_callback(accepting_, G_SOURCE_FUNC(&LoopbackListener::on_acceptable), this, nullptr);
  g_source_attach(accepting_, context_);
}

// The connections waiting stay in the kernel's queue meanwhile.
void LoopbackListener::pause_accepting(const char* why) {
  if (!failing_) {
    std::fprintf(stderr, "the server on 127.0.0.1:%u cannot accept connections (%s): it tries again every %lld ms\n",
                 static_cast<unsigned>(port_), why, static_cast<long long>(kPauseAfterFailedAccept.count()));
    failing_ = true;
  }
  g_source_destroy(accepting_);
  g_source_unref(accepting_);
  accepting_ = nullptr;
  paused_ = g_timeout_source_new(static_cast<guint>(kPauseAfterFailedAccept.count()));
  g_source_set_callback(
      paused_,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<LoopbackListener*>(data);
        g_source_unref(self->paused_);
        self->paused_ = nullptr;
        self->accept_when_ready();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(paused_, context_);
}

gboolean LoopbackListener::on_acceptable(GSocket*, GIOCondition, gpointer data) {
  auto* self = static_cast<LoopbackListener*>(data);
  // A few at a time, so that a burst does not hold up the connections already served.
  for (int i = 0; i < 16; ++i) {
    // accept itself, not g_socket_accept: the errno tells a lack of resources from the rest.
    const int fd = ::accept4(g_socket_get_fd(self->socket_), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return G_SOURCE_CONTINUE;  // none waiting
      if (!accept_out_of_resources(error)) continue;
      // Worded as the library words it.
      self->pause_accepting((std::string("Error accepting connection: ") + g_strerror(error)).c_str());
      return G_SOURCE_REMOVE;
    }
    self->failing_ = false;
    GSocket* accepted = g_socket_new_from_fd(fd, nullptr);
    if (!accepted) {
      ::close(fd);
      continue;
    }
    GSocketConnection* connection = g_socket_connection_factory_create_connection(accepted);
    g_object_unref(accepted);
    self->serve(connection);
    g_object_unref(connection);
  }
  return G_SOURCE_CONTINUE;
}

void LoopbackListener::serve(GSocketConnection* connection) {
  // Small writes (heads, a paced body's pieces) go out at once, as on the library's own listener.
  g_socket_set_option(g_socket_connection_get_socket(connection), IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
  GSocketAddress* local = g_socket_connection_get_local_address(connection, nullptr);
  GSocketAddress* remote = g_socket_connection_get_remote_address(connection, nullptr);
  if (local && remote) {
    // Shutting the socket down ends whatever the library waits for on it: the connection goes.
    GSource* timer = g_timeout_source_new(static_cast<guint>(rules_.deadline.count()));
    g_source_set_callback(
        timer,
        +[](gpointer socket) -> gboolean {
          g_socket_shutdown(G_SOCKET(socket), TRUE, TRUE, nullptr);
          return G_SOURCE_REMOVE;
        },
        g_object_ref(g_socket_connection_get_socket(connection)), g_object_unref);
    g_source_attach(timer, context_);
    g_object_set_data_full(G_OBJECT(remote), kDeadline, timer, +[](gpointer t) {
      g_source_destroy(static_cast<GSource*>(t));
      g_source_unref(static_cast<GSource*>(t));
    });
    soup_server_accept_iostream(server_, G_IO_STREAM(connection), local, remote, nullptr);
  }
  g_clear_object(&local);
  g_clear_object(&remote);
}

void LoopbackListener::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
  g_signal_connect(msg, "got-headers", G_CALLBACK(&LoopbackListener::on_got_headers), self);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(&LoopbackListener::on_got_chunk), self);
  // An upgrade's connection is the stream's from its "101" on.
  g_signal_connect(msg, "wrote-informational", G_CALLBACK(+[](SoupServerMessage* m, gpointer) { cancel_deadline(m); }),
                   nullptr);
}

// The request is in. An upgrade keeps its deadline until it has happened: one that does not
// happen must not leave its connection open.
void LoopbackListener::on_request_read(SoupServer*, SoupServerMessage* msg, gpointer) {
  if (soup_message_headers_header_contains(soup_server_message_get_request_headers(msg), "Connection", "close"))
    cancel_deadline(msg);
}

void LoopbackListener::on_got_headers(SoupServerMessage* msg, gpointer data) {
  auto* self = static_cast<LoopbackListener*>(data);
  std::optional<Refusal> refusal;
  if (const guint status = soup_server_message_get_status(msg); status != 0) {
    // Refused by the library or an early handler already: its answer, without the body.
    if (declares_body(msg)) refusal = Refusal{static_cast<int>(status), soup_status_get_phrase(status)};
  } else if (header_count(msg, "Host") != 1) {
    refusal = Refusal{400, "bad request: one Host field"};
  } else if (!target_is_host(msg)) {
    refusal = Refusal{400, "bad request: the target names another host"};
  } else if (self->rules_.judge && (refusal = self->rules_.judge(msg))) {
  } else if (bodiless(msg) && declares_body(msg)) {
    refusal = Refusal{413, "no body is taken"};
  } else if (body_over(msg, self->rules_.max_body)) {
    refusal = Refusal{413, self->rules_.max_body == 0 ? "no body is taken"
                                                      : "the body is larger than " +
                                                            std::to_string(self->rules_.max_body) + " bytes"};
  }
  if (refusal) {
    self->refuse(msg, *refusal);
    return;
  }
  const bool upgrades = soup_server_message_get_status(msg) == 0 && !request_header(msg, "Upgrade").empty();
  if (!upgrades) close_after_answer(msg);
}

void LoopbackListener::on_got_chunk(SoupServerMessage* msg, GBytes*, gpointer data) {
  auto* self = static_cast<LoopbackListener*>(data);
  const auto length = soup_server_message_get_request_body(msg)->length;
  if (static_cast<std::uint64_t>(length) > self->rules_.max_body)
    self->refuse(msg, {413, "the body is larger than " + std::to_string(self->rules_.max_body) + " bytes"});
}

void LoopbackListener::refuse(SoupServerMessage* msg, const Refusal& refusal) {
  if (!declares_body(msg)) {
    // Nothing more to read: the library answers as usual.
    soup_server_message_set_status(msg, static_cast<guint>(refusal.status), nullptr);
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
    soup_server_message_set_response(msg, "text/plain;charset=utf-8", SOUP_MEMORY_COPY, refusal.text.data(),
                                     refusal.text.size());
    close_after_answer(msg);
    return;
  }
  // A body is on its way: the answer goes out now and the connection is closed, unread.
  cancel_deadline(msg);
  const bool head = g_strcmp0(soup_server_message_get_method(msg), "HEAD") == 0;
  std::string text = "HTTP/1.1 " + std::to_string(refusal.status) + " " +
                     soup_status_get_phrase(static_cast<guint>(refusal.status)) +
                     "\r\nContent-Type: text/plain;charset=utf-8\r\nContent-Length: " +
                     std::to_string(refusal.text.size()) +
                     "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + (head ? "" : refusal.text);
  GIOStream* stream = soup_server_message_steal_connection(msg);  // msg may be gone after this
  if (!stream) return;
  auto* answer = new HandAnswer{stream, std::move(text)};
  g_output_stream_write_all_async(
      g_io_stream_get_output_stream(stream), answer->text.data(), answer->text.size(), G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* out, GAsyncResult* result, gpointer d) {
        auto* answer = static_cast<HandAnswer*>(d);
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(out), result, nullptr, nullptr);
        g_io_stream_close_async(answer->stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
        g_object_unref(answer->stream);
        delete answer;
      },
      answer);
}

}  // namespace harkwell::desktop

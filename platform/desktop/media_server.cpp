#include "platform/desktop/media_server.h"

#include "platform/desktop/asset.h"
#include "platform/desktop/file_body.h"
#include "platform/desktop/loopback_listener.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace harkwell::desktop {

namespace {

constexpr std::string_view kHost = "127.0.0.1";

std::string random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) throw std::runtime_error("no random bytes for the media server's token");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Constant time for equal lengths: the token must not leak through timing.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A note's recording is named by its slug: 64 lowercase hex digits and ".wav".
bool recording_name(std::string_view name) {
  static constexpr std::string_view ext = ".wav";
  if (name.size() != 64 + ext.size() || !name.ends_with(ext)) return false;
  for (char c : name.substr(0, 64))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void set_text(SoupServerMessage* msg, int status, const std::string& body) {
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  soup_server_message_set_response(msg, "text/plain;charset=utf-8", SOUP_MEMORY_COPY, body.data(), body.size());
}

// A body goes out in pieces at a steady pace after a first share sent at once. The engine
// takes in what it is given as fast as it comes, on its page's thread: a start or a seek of
// a long recording brought ~16 MB within a quarter of a second, and the page stood still for
// 50-100 ms. The first share holds the first sound and a seek's first reads; the pace is
// ~40 times a 48 kHz stereo recording's rate.
constexpr BodyPace kPlayerPace{1 << 20, 64 << 10, 8};

}  // namespace

struct MediaServer::Impl {
  std::filesystem::path folder;
  Scope scope;
  std::chrono::milliseconds request_deadline;
  const std::string token = random_token();

  std::mutex start_mutex;    // held while the server starts: a second caller waits for it
  std::thread thread;        // set under start_mutex
  mutable std::mutex mutex;  // guards the members below
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::uint16_t port = 0;

  std::string base_url() const { return "http://" + std::string(kHost) + ":" + std::to_string(port) + "/" + token + "/"; }

  // The file as served: directly in the folder, allowed by the scope, links resolved.
  std::optional<std::filesystem::path> checked(const std::filesystem::path& file) const {
    std::error_code ec;
    const auto normal = std::filesystem::weakly_canonical(file, ec);
    const auto home = std::filesystem::weakly_canonical(folder, ec);
    if (ec || normal.parent_path() != home || !recording_name(normal.filename().string())) return std::nullopt;
    if (!scope || !scope(normal)) return std::nullopt;
    return normal;
  }

  // The recording a request path names, opened once: its name is looked up in the folder
  // opened now, whose real path (as the kernel holds it) the scope must admit, without
  // following a link and without waiting on a FIFO; only a regular file is taken. Whatever
  // is read or measured of it goes through this descriptor, so a link or a FIFO
  // renamed onto the name later changes nothing.
  std::optional<io::Fd> open_recording(const std::string& request_path) const {
    const auto named = file_of_request(request_path, token, folder);
    if (!named) return std::nullopt;
    io::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) return std::nullopt;
    std::error_code ec;
    const auto real_folder = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dir.fd), ec);
    const std::string name = named->filename().string();
    if (ec || !scope || !scope(real_folder / name)) return std::nullopt;
    io::Fd file(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file;
  }

  // A request judged on its head: the method, the host, the token and the name.
  std::optional<Refusal> judge(SoupServerMessage* msg) const;

  void start();
  void stop();
  static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
  void answer(SoupServerMessage* msg, const std::string& path);
};

std::optional<Refusal> MediaServer::Impl::judge(SoupServerMessage* msg) const {
  const std::string method = soup_server_message_get_method(msg);
  if (method != "GET" && method != "HEAD") return Refusal{405, "only GET and HEAD"};
  // Another name for this address (a rebound DNS name) is refused: only pages of ours know it.
  if (request_header(msg, "Host") != std::string(kHost) + ":" + std::to_string(port)) return Refusal{403, "forbidden"};
  const char* path = g_uri_get_path(soup_server_message_get_uri(msg));
  if (!file_of_request(path ? path : "", token, folder)) return Refusal{404, "not found"};
  return std::nullopt;
}

void MediaServer::Impl::start() {
  std::promise<std::string> ready;  // empty text: listening
  auto listening = ready.get_future();
  thread = std::thread([this, &ready] {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    SoupServer* server = soup_server_new("server-header", "harkwell", nullptr);
    std::optional<LoopbackListener> listener;
    try {
      // No request of the player carries a body.
      listener.emplace(server, 0, LoopbackRules{[this](SoupServerMessage* m) { return judge(m); }, 0, request_deadline});
    } catch (const std::exception& e) {
      g_object_unref(server);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
      ready.set_value(std::string("the media server ") + e.what());
      return;
    }
    soup_server_add_handler(server, nullptr, &Impl::on_request, this, nullptr);
    GMainLoop* main_loop = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lock(mutex);
      context = ctx;
      loop = main_loop;
      port = listener->port();
    }
    ready.set_value({});
    g_main_loop_run(main_loop);
    soup_server_disconnect(server);
    listener.reset();
    g_object_unref(server);
    // Whatever the disconnect left queued (closing connections) goes with the context.
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    g_main_loop_unref(main_loop);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  });
  if (std::string error = listening.get(); !error.empty()) {
    thread.join();
    throw std::runtime_error(error);
  }
}

void MediaServer::Impl::stop() {
  if (!thread.joinable()) return;
  GMainContext* ctx = nullptr;
  GMainLoop* main_loop = nullptr;
  {
    std::lock_guard lock(mutex);
    ctx = context;
    main_loop = loop;
  }
  if (ctx) {
    g_main_context_invoke(
        ctx,
        +[](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        main_loop);
  }
  thread.join();
}

void MediaServer::Impl::on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
  static_cast<Impl*>(self)->answer(msg, path ? path : "/");
}

void MediaServer::Impl::answer(SoupServerMessage* msg, const std::string& path) {
  // The method, the host, the token and the absence of a body were judged on the head
  // (see judge); each connection serves this one answer (LoopbackListener).
  auto* out = soup_server_message_get_response_headers(msg);
  // Nothing kept by the engine's cache.
  soup_message_headers_replace(out, "Cache-Control", "no-store");
  // Ranges are answered by our parser alone: the library would cut a 200 a second time. A
  // Range under If-Range is answered whole: these answers carry no validator it could match.
  const std::string range = request_header(msg, "If-Range").empty() ? request_header(msg, "Range") : "";
  soup_message_headers_remove(soup_server_message_get_request_headers(msg), "Range");
  auto file = open_recording(path);
  struct stat st {};
  if (!file || ::fstat(file->fd, &st) != 0) {
    set_text(msg, 404, "not found");
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  soup_message_headers_replace(out, "Accept-Ranges", "bytes");
  // Every range is answered whole (a player that gets less than it asked for may take that as
  // the end): read from the recording's descriptor, at a pace (see kPlayerPace).
  const ByteRange r = parse_range(range, size, 0);
  if (r.kind == ByteRange::Kind::Unsatisfiable) {
    soup_message_headers_replace(out, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
    set_text(msg, 416, "range not satisfiable");
    return;
  }
  soup_message_headers_set_content_type(out, "audio/wav", nullptr);
  if (r.kind == ByteRange::Kind::Partial) {
    soup_message_headers_replace(out, "Content-Range", ("bytes " + std::to_string(r.first) + "-" +
                                                        std::to_string(r.last) + "/" + std::to_string(size))
                                                           .c_str());
  }
  soup_server_message_set_status(msg, r.kind == ByteRange::Kind::Partial ? 206 : 200, nullptr);
  if (size > 0) {
    const std::uint64_t first = r.kind == ByteRange::Kind::Partial ? r.first : 0;
    const std::uint64_t length = r.kind == ByteRange::Kind::Partial ? r.last - r.first + 1 : size;
    send_file_body(msg, std::make_shared<const io::Fd>(std::move(*file)), first, length, kPlayerPace);
  }
}

MediaServer::MediaServer(std::filesystem::path folder, Scope scope, std::chrono::milliseconds request_deadline)
    : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
  impl_->scope = std::move(scope);
  impl_->request_deadline = request_deadline;
}

MediaServer::~MediaServer() { impl_->stop(); }

std::string MediaServer::url_for(const std::filesystem::path& file) {
  auto normal = impl_->checked(file);
  if (!normal) throw std::runtime_error("forbidden path: " + file.string());
  std::lock_guard start_lock(impl_->start_mutex);
  if (!impl_->thread.joinable()) impl_->start();
  std::lock_guard lock(impl_->mutex);
  return impl_->base_url() + normal->filename().string();
}

std::optional<io::Fd> MediaServer::open_recording(std::string_view url) const {
  std::string base;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->port == 0) return std::nullopt;
    base = impl_->base_url();
  }
  if (!url.starts_with(base)) return std::nullopt;
  return impl_->open_recording("/" + impl_->token + "/" + std::string(url.substr(base.size())));
}

std::uint16_t MediaServer::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::optional<std::filesystem::path> MediaServer::file_of_request(std::string_view request_path,
                                                                  std::string_view token,
                                                                  const std::filesystem::path& folder) {
  if (token.empty() || !request_path.starts_with('/')) return std::nullopt;
  request_path.remove_prefix(1);
  const auto slash = request_path.find('/');
  if (slash == std::string_view::npos || !same_text(request_path.substr(0, slash), token)) return std::nullopt;
  const auto name = request_path.substr(slash + 1);
  if (!recording_name(name)) return std::nullopt;
  return folder / std::string(name);
}

}  // namespace harkwell::desktop

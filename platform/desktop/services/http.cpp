// plugin:http (fetch in steps: build, send, read the body, cancel) and plugin:upload|download
// (a GET streamed into a file with progress), both over libcurl, http and https only.
#include "platform/desktop/services/internal.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>

namespace harkwell::services {

namespace fs = std::filesystem;
using detail::invalid_arg;

namespace detail {

// Holds a transfer that follows redirects to the scope: the heads are watched as they arrive
// and a redirect whose target the scope refuses ends the transfer before the target is asked.
struct RedirectGuard {
  std::function<bool(std::string_view url)> admitted;  // empty: nothing is admitted
  bool follows = true;                                 // curl follows redirects at all
  std::string refused;                                 // the target of a refused redirect
  long hop_status = 0;                                 // of the head being read
  std::string location;
};

struct HttpRequest {
  // What the page asked for.
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> data;
  long connect_timeout_ms = 0;
  long max_redirections = 20;

  // Every redirect's target is checked against the scope before it is followed.
  RedirectGuard redirects;

  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable changed;
  bool sent = false;
  bool head_ready = false;  // status and headers of the final answer are known
  bool done = false;        // the body is complete, or the request failed
  std::optional<std::string> error;
  long status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::string final_url;
  std::string body;
};

}  // namespace detail

namespace {

using detail::HttpRequest;

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

Easy new_easy() {
  curl_init_once();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) throw ServiceError("failed to create an HTTP client");
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // libcurl's built-in bundle hides OpenSSL's SSL_CERT_FILE: honour the trust file the way the
  // curl program does, so a machine (or a test) with its own certificate authority still works.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    if (const char* file = std::getenv(name); file && *file) {
      curl_easy_setopt(easy.get(), CURLOPT_CAINFO, file);
      break;
    }
  }
  return easy;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The URL's scheme in lower case; throws for a text that is no URL.
std::string url_scheme(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* scheme = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    throw ServiceError("invalid url: " + url);
  }
  std::string out = lower(scheme);
  curl_free(scheme);
  return out;
}

void require_http_scheme(const std::string& url) {
  const std::string scheme = url_scheme(url);
  if (scheme != "http" && scheme != "https") throw ServiceError("scheme " + scheme + " not supported");
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Header fields as the page gives them: a list of [name, value] pairs or an object.
std::vector<std::pair<std::string, std::string>> header_fields(const Json& value, std::string_view command) {
  std::vector<std::pair<std::string, std::string>> out;
  auto add = [&](const Json& name, const Json& v) {
    if (!name.is_string() || !v.is_string()) invalid_arg(command, "headers", "expected text names and values");
    const auto& n = name.get_ref<const std::string&>();
    const auto& val = v.get_ref<const std::string&>();
    if (!is_token(n)) invalid_arg(command, "headers", "invalid header name " + Json(n).dump());
    if (val.find_first_of("\r\n", 0) != std::string::npos || val.find('\0') != std::string::npos) {
      invalid_arg(command, "headers", "invalid value of header " + n);
    }
    out.emplace_back(n, val);
  };
  if (value.is_null()) return out;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) add(Json(it.key()), it.value());
  } else if (value.is_array()) {
    for (const Json& pair : value) {
      if (!pair.is_array() || pair.size() != 2) invalid_arg(command, "headers", "expected [name, value] pairs");
      add(pair[0], pair[1]);
    }
  } else {
    invalid_arg(command, "headers", "expected a list of [name, value] pairs");
  }
  return out;
}

HeaderList header_list(const std::vector<std::pair<std::string, std::string>>& fields) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : fields) {
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  return HeaderList(list, curl_slist_free_all);
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// ---- plugin:http -------------------------------------------------------------------------

std::shared_ptr<HttpRequest> find_request(ServiceContext& context, std::uint32_t rid) {
  auto& table = context.shared().http;
  std::lock_guard lock(table.mutex);
  auto it = table.requests.find(rid);
  if (it == table.requests.end()) throw ServiceError("unknown request " + std::to_string(rid));
  return it->second;
}

void forget_request(ServiceContext& context, std::uint32_t rid) {
  auto& table = context.shared().http;
  std::lock_guard lock(table.mutex);
  table.requests.erase(rid);
}

std::uint32_t rid_arg(const Json& args, std::string_view command) {
  const Json& v = detail::require(args, command, "rid");
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > UINT32_MAX) {
    invalid_arg(command, "rid", "expected a number");
  }
  return v.get<std::uint32_t>();
}

// The absolute address a Location value leads to from the current one; empty when none.
std::string redirect_target(const std::string& from, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  char* out = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return {};
  std::string text = out;
  curl_free(out);
  return text;
}

// Feeds one header line of the transfer on easy (first asked for first_url) to the guard;
// false when the head ends in a redirect the scope refuses: the header callback then returns
// 0, which ends the transfer before anything of the target is fetched.
bool redirect_admitted(detail::RedirectGuard& guard, std::string_view line, CURL* easy, const std::string& first_url) {
  if (line.rfind("HTTP/", 0) == 0) {
    guard.location.clear();
    const auto space = line.find(' ');
    guard.hop_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (lower(trim(line.substr(0, colon))) == "location") guard.location = trim(line.substr(colon + 1));
  } else if (trim(line).empty() && !guard.location.empty() && guard.follows) {
    const long s = guard.hop_status;
    if (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) {
      char* current = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
      const std::string target = redirect_target(current ? current : first_url, guard.location);
      if (target.empty() || !guard.admitted || !guard.admitted(target)) {
        guard.refused = target.empty() ? guard.location : target;
        return false;
      }
    }
  }
  return true;
}

std::string refused_url_error(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

struct HeadSink {
  HttpRequest* req;
  CURL* easy;
};

std::size_t on_response_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<HeadSink*>(user);
  auto& req = *sink.req;
  const std::string_view line(data, size * count);
  std::lock_guard lock(req.mutex);
  if (!redirect_admitted(req.redirects, line, sink.easy, req.url)) return 0;
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (a redirect's or an interim one's came before): start afresh.
    req.response_headers.clear();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    req.status_text = second == std::string_view::npos ? "" : trim(line.substr(second + 1));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    req.response_headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

void mark_head_ready(HttpRequest& req, CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  req.status = status;
  req.final_url = url ? url : req.url;
  req.head_ready = true;
}

struct BodySink {
  HttpRequest* req;
  CURL* easy;
};

std::size_t on_response_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  std::lock_guard lock(sink.req->mutex);
  if (!sink.req->head_ready) {
    mark_head_ready(*sink.req, sink.easy);
    sink.req->changed.notify_all();
  }
  sink.req->body.append(data, size * count);
  return size * count;
}

int on_fetch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpRequest*>(user)->cancelled.load() ? 1 : 0;
}

// Runs the whole request on a blocking thread; waiters learn of the head and the end.
void perform(HttpRequest& req) {
  std::optional<std::string> error;
  Easy easy(nullptr, curl_easy_cleanup);
  try {
    easy = new_easy();
  } catch (const ServiceError& e) {
    error = e.what();
  }
  if (easy) {
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    BodySink sink{&req, h};
    HeadSink head{&req, h};
    auto headers = header_list(req.headers);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_response_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_response_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_fetch_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &req);
    if (req.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.max_redirections > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, req.max_redirections);
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);  // an answer to HEAD has no body to wait for
    } else if (req.method != "GET" || req.data) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // POST, PUT and PATCH always carry a body (an empty one says Content-Length: 0).
    static const std::string empty;
    const bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (req.data || body_method) {
      const std::string& data = req.data ? *req.data : empty;
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    }
    const CURLcode rc = curl_easy_perform(h);
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancelled) {
      error = "request cancelled";
    } else if (rc != CURLE_OK && !req.redirects.refused.empty()) {
      error = refused_url_error(req.redirects.refused);
    } else if (rc != CURLE_OK) {
      error = std::string("error sending request for url (") + req.url + "): " +
              (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    } else {
      std::lock_guard lock(req.mutex);
      if (!req.head_ready) mark_head_ready(req, h);
    }
  }
  std::lock_guard lock(req.mutex);
  req.error = std::move(error);
  req.done = true;
  req.changed.notify_all();
}

rt::Task<Response> fetch(Request request, ServiceContext& context) {
  const Json& config = detail::require(request.args, "fetch", "clientConfig");
  if (!config.is_object()) invalid_arg("fetch", "clientConfig", "expected an object");
  auto req = std::make_shared<HttpRequest>();
  req->url = detail::require_string(config, "fetch", "url");
  if (auto method = detail::optional_string(config, "fetch", "method")) {
    std::string m = *method;
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (!is_token(m)) invalid_arg("fetch", "method", "invalid method " + Json(*method).dump());
    req->method = m;
  }
  if (config.contains("headers")) req->headers = header_fields(config["headers"], "fetch");
  if (config.contains("data") && !config["data"].is_null()) req->data = detail::bytes_from_json(config["data"], "fetch", "data");
  if (config.contains("connectTimeout") && config["connectTimeout"].is_number()) {
    req->connect_timeout_ms = config["connectTimeout"].get<long>();
  }
  if (config.contains("maxRedirections") && config["maxRedirections"].is_number_integer() &&
      config["maxRedirections"].get<long>() >= 0) {
    req->max_redirections = config["maxRedirections"].get<long>();
  }

  // Nothing is sent for a URL the scope does not admit, nor to a redirect's target.
  if (!context.http_scope || !context.http_scope(req->url, request.scope_keys)) {
    throw ServiceError(refused_url_error(req->url));
  }
  req->redirects.admitted = [scope = context.http_scope, keys = request.scope_keys](std::string_view url) {
    return scope(url, keys);
  };
  req->redirects.follows = req->max_redirections > 0;
  require_http_scheme(req->url);

  auto& table = context.shared().http;
  std::lock_guard lock(table.mutex);
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(table.requests, [&](const auto& entry) {
    std::lock_guard request_lock(entry.second->mutex);
    return !entry.second->sent && now - entry.second->created >= table.unsent_lifetime;
  });
  if (table.requests.size() >= detail::kMaxHttpRequests) {
    throw ServiceError("too many requests open (" + std::to_string(detail::kMaxHttpRequests) +
                       "): send, read or cancel one first");
  }
  const std::uint32_t rid = table.next_id++;
  table.requests.emplace(rid, std::move(req));
  co_return Response::json(rid);
}

rt::Task<Response> fetch_send(Request request, ServiceContext& context) {
  const std::uint32_t rid = rid_arg(request.args, "fetch_send");
  auto req = find_request(context, rid);
  {
    std::lock_guard lock(req->mutex);
    if (req->sent) throw ServiceError("request " + std::to_string(rid) + " was already sent");
    req->sent = true;
  }
  rt::detail::Job job([req] { perform(*req); });
  rt::Runtime* runtime = rt::Runtime::current();
  if (!(runtime ? *runtime : rt::Runtime::global()).run_blocking(job)) {
    forget_request(context, rid);
    throw ServiceError("the runtime is shutting down");
  }
  auto wait_head = [req] {
    std::unique_lock lock(req->mutex);
    req->changed.wait(lock, [&] { return req->head_ready || req->done; });
    return req->head_ready ? std::optional<std::string>() : req->error;
  };
  auto error = co_await rt::spawn_blocking(std::move(wait_head));
  if (error) {
    forget_request(context, rid);
    throw ServiceError(*error);
  }
  Json headers = Json::array();
  std::lock_guard lock(req->mutex);
  for (const auto& [name, value] : req->response_headers) headers.push_back(Json::array({name, value}));
  co_return Response::json(Json{{"status", req->status},
                                {"statusText", req->status_text},
                                {"headers", std::move(headers)},
                                {"url", req->final_url},
                                {"rid", rid}});
}

rt::Task<Response> fetch_read_body(Request request, ServiceContext& context) {
  const std::uint32_t rid = rid_arg(request.args, "fetch_read_body");
  auto req = find_request(context, rid);
  auto wait_body = [req] {
    std::unique_lock lock(req->mutex);
    if (!req->sent) throw ServiceError("request was not sent");
    req->changed.wait(lock, [&] { return req->done; });
    if (req->error) throw ServiceError(*req->error);
    return std::move(req->body);
  };
  std::optional<std::string> body;
  std::optional<std::string> failure;
  try {
    body = co_await rt::spawn_blocking(std::move(wait_body));
  } catch (const ServiceError& e) {
    failure = e.what();
  }
  forget_request(context, rid);
  if (failure) throw ServiceError(*failure);
  co_return Response::raw(std::move(*body));
}

rt::Task<Response> fetch_cancel(Request request, ServiceContext& context) {
  const std::uint32_t rid = rid_arg(request.args, "fetch_cancel");
  std::shared_ptr<HttpRequest> req;
  {
    auto& table = context.shared().http;
    std::lock_guard lock(table.mutex);
    auto it = table.requests.find(rid);
    if (it == table.requests.end()) co_return Response::json(nullptr);
    req = it->second;
    table.requests.erase(it);
  }
  req->cancelled = true;
  co_return Response::json(nullptr);
}

// ---- plugin:upload|download ----------------------------------------------------------------

struct Download {
  CURL* easy = nullptr;
  ServiceContext* context = nullptr;
  std::string url;
  detail::RedirectGuard redirects;
  fs::path path;
  std::optional<std::string> refused;  // the destination left the scope on the way
  std::optional<ChannelSink> progress;
  std::chrono::steady_clock::time_point start;
  int fd = -1;
  bool failed_status = false;
  long status = 0;
  std::string error_body;  // the body of an answer that is not a success
  std::uint64_t written = 0;
  std::uint64_t total = 0;
  int write_error = 0;
};

constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// Opens the destination where the scope admits it (a link swapped in after the check leads
// nowhere else). Runs inside curl's callbacks: reports failures in d, never throws.
bool open_destination(Download& d) {
  try {
    d.fd = detail::open_in_scope(*d.context, d.path, O_WRONLY | O_CREAT | O_TRUNC).release();
    return true;
  } catch (const std::system_error& e) {
    d.write_error = e.code().value();
  } catch (const ServiceError& e) {
    d.refused = e.what();
  }
  return false;
}

void remove_destination(Download& d) {
  try {
    auto entry = detail::pin_entry(*d.context, d.path);
    ::unlinkat(entry.dir.fd, entry.name.c_str(), 0);
  } catch (const std::exception&) {
  }
}

std::size_t on_download_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  const std::size_t n = size * count;
  if (d.fd < 0 && !d.failed_status) {
    curl_easy_getinfo(d.easy, CURLINFO_RESPONSE_CODE, &d.status);
    if (d.status < 200 || d.status >= 300) {
      d.failed_status = true;
    } else {
      if (!open_destination(d)) return 0;
      curl_off_t length = -1;
      curl_easy_getinfo(d.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      d.total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    }
  }
  if (d.failed_status) {
    if (d.error_body.size() < kErrorBodyLimit) d.error_body.append(data, std::min(n, kErrorBodyLimit - d.error_body.size()));
    return n;
  }
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(d.fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      d.write_error = errno;
      return 0;  // curl ends the transfer with a write error
    }
    done += static_cast<std::size_t>(w);
  }
  d.written += n;
  if (d.progress) {
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - d.start).count();
    const auto speed = elapsed > 0 ? static_cast<std::uint64_t>(static_cast<double>(d.written) / elapsed) : d.written;
    (*d.progress)(Json{{"progress", n}, {"progressTotal", d.written}, {"total", d.total}, {"transferSpeed", speed}});
  }
  return n;
}

std::size_t on_download_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& d = *static_cast<Download*>(user);
  return redirect_admitted(d.redirects, std::string_view(data, size * count), d.easy, d.url) ? size * count : 0;
}

void run_download(const std::vector<std::pair<std::string, std::string>>& fields, Download& d) {
  const std::string& url = d.url;
  Easy easy = new_easy();
  CURL* h = easy.get();
  d.easy = h;
  char errbuf[CURL_ERROR_SIZE] = {};
  auto headers = header_list(fields);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_download_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
  // No Accept-Encoding: the file gets the bytes as served and total matches them.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_download_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  d.start = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(h);

  if (rc == CURLE_OK && !d.failed_status) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &d.status);
    if (d.status < 200 || d.status >= 300) d.failed_status = true;
  }
  std::optional<std::string> failure;
  if (!d.redirects.refused.empty()) {
    failure = refused_url_error(d.redirects.refused);
  } else if (d.refused) {
    failure = *d.refused;
  } else if (d.failed_status) {
    failure = "request failed with status code " + std::to_string(d.status) + ": " + d.error_body;
  } else if (d.write_error) {
    failure = "failed to write file at path: " + d.path.string() + " with error: " + detail::system_error_text(d.write_error);
  } else if (rc != CURLE_OK) {
    failure = std::string("failed to download ") + url + ": " + (errbuf[0] ? errbuf : curl_easy_strerror(rc));
  }
  if (d.fd < 0 && !failure) {
    // A successful empty body still leaves an (empty) file.
    if (!open_destination(d)) {
      failure = d.refused ? *d.refused
                          : "failed to write file at path: " + d.path.string() +
                                " with error: " + detail::system_error_text(d.write_error);
    }
  }
  if (d.fd >= 0) {
    if (::close(d.fd) != 0 && !failure) {
      failure = "failed to write file at path: " + d.path.string() + " with error: " + detail::system_error_text(errno);
    }
    d.fd = -1;
    // A body cut short is no archive: leave no file that looks complete.
    if (failure) remove_destination(d);
  }
  if (failure) throw ServiceError(*failure);
}

rt::Task<Response> download(Request request, ServiceContext& context) {
  const std::string url = detail::require_string(request.args, "download", "url");
  const std::string file = detail::require_string(request.args, "download", "filePath");
  require_http_scheme(url);
  // Only what fetch may read, so no page reaches another address through a file; every
  // redirect's target is held to the same scope.
  auto admitted = [scope = context.download_scope](std::string_view u) { return scope && scope(u); };
  if (!admitted(url)) throw ServiceError(refused_url_error(url));
  // The destination is checked like every other file the pages write.
  const fs::path path = detail::resolve_path(context, "download", file, nullptr);
  detail::check_fs_scope(context, path);
  auto fields = request.args.contains("headers") ? header_fields(request.args["headers"], "download")
                                                 : std::vector<std::pair<std::string, std::string>>{};
  std::optional<ChannelSink> progress;
  if (request.args.contains("onProgress") && request.channel) {
    progress = request.channel(request.args["onProgress"]);
    if (!progress) invalid_arg("download", "onProgress", "expected a channel");
  }
  auto work = [url, admitted, fields = std::move(fields), path, progress = std::move(progress), &context] {
    auto lock = context.shared().writes.lock(path);
    Download d;
    d.context = &context;
    d.url = url;
    d.redirects.admitted = admitted;
    d.path = path;
    d.progress = progress;
    run_download(fields, d);
  };
  co_await rt::spawn_blocking(std::move(work));
  co_return Response::json(nullptr);
}

}  // namespace

void register_http(Registry& registry) {
  registry.add("plugin:http|fetch", fetch);
  registry.add("plugin:http|fetch_send", fetch_send);
  registry.add("plugin:http|fetch_read_body", fetch_read_body);
  registry.add("plugin:http|fetch_cancel", fetch_cancel);
}

void register_download(Registry& registry) { registry.add("plugin:upload|download", download); }

}  // namespace harkwell::services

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

// Redirects are followed by our own code, one transfer per hop: curl never follows one, so
// no address is asked that was not checked against the scope first. Each answer's head is
// read here; a redirect's target is checked and becomes the next hop.
struct Redirects {
  std::function<bool(std::string_view url)> admitted;  // empty: nothing is admitted
  long max = 20;         // hops followed at most; 0: a redirect is itself the answer
  long followed = 0;
  std::string current;   // the address of the hop under way
  // The answer being read on this hop.
  bool final_head = false;  // its head is complete; what follows is body or trailers
  std::vector<std::string> locations;
  // Set when a head ended in a redirect: the transfer stops there and one of these tells why.
  long redirect_status = 0;
  std::string next;     // the target, admitted
  std::string refused;  // the target, refused by the scope
  std::string failure;  // a redirect that cannot be followed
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
  Redirects redirects;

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

// What every hop's transfer is set to first; a handle is reset between hops (its
// connections stay).
void base_options(CURL* easy) {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // our own code follows, hop by hop
  // libcurl's built-in bundle hides OpenSSL's SSL_CERT_FILE: honour the trust file the way the
  // curl program does, so a machine (or a test) with its own certificate authority still works.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    if (const char* file = std::getenv(name); file && *file) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, file);
      break;
    }
  }
}

Easy new_easy() {
  curl_init_once();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) throw ServiceError("failed to create an HTTP client");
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

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

enum class HeadLine { more, final_head, stop };

// Reads one header line of the current hop. Interim answers (1xx) are passed over; at the
// end of the answer's head a redirect is decided on: stop (the header callback then ends
// the transfer before its body) with the next address or the reason it is not followed.
// Only 301, 302, 303, 307 and 308 redirect; any other status is the answer, Location or not.
HeadLine read_head_line(detail::Redirects& r, CURL* easy, std::string_view line) {
  if (r.final_head) return HeadLine::more;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    r.locations.clear();
    return HeadLine::more;
  }
  if (trim(line).empty()) {
    // curl's own reading of the status line, the one it acts on.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      r.locations.clear();
      return HeadLine::more;
    }
    r.final_head = true;
    if (!is_redirect(status) || r.locations.empty() || r.max <= 0) return HeadLine::final_head;
    r.redirect_status = status;
    const std::string& location = r.locations.front();
    if (std::any_of(r.locations.begin(), r.locations.end(), [&](const std::string& l) { return l != location; })) {
      r.failure = "redirect with more than one Location";
    } else if (r.followed >= r.max) {
      r.failure = "Maximum (" + std::to_string(r.max) + ") redirects followed";
    } else if (const std::string target = redirect_target(r.current, location); target.empty()) {
      r.failure = "invalid redirect Location: " + location;
    } else if (!r.admitted || !r.admitted(target)) {
      r.refused = target;
    } else {
      r.next = target;
    }
    return HeadLine::stop;
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    if (lower(trim(line.substr(0, colon))) == "location") r.locations.push_back(trim(line.substr(colon + 1)));
  }
  return HeadLine::more;
}

// Scheme, host and port of a URL; empty when it cannot be read.
std::string origin_of(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out;
  for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    out += lower(text);
    out += '|';
    curl_free(text);
  }
  return out;
}

bool header_named(const std::pair<std::string, std::string>& field, std::initializer_list<std::string_view> names) {
  const std::string name = lower(field.first);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// What the next hop asks, by the usual rules: a 303 (other than for HEAD), and a 301 or 302
// after a POST, become a GET without the body and its headers; 307 and 308 ask again as they
// were asked. Credentials do not go on to another origin. Moves r to the next address.
void take_redirect(detail::Redirects& r, std::string& method, std::optional<std::string>* data,
                   std::vector<std::pair<std::string, std::string>>& headers) {
  const long status = r.redirect_status;
  if ((status == 303 && method != "GET" && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
    method = "GET";
    if (data) data->reset();
    std::erase_if(headers, [](const auto& f) {
      return header_named(f, {"content-type", "content-length", "content-encoding", "content-language",
                              "content-location"});
    });
  }
  if (origin_of(r.next) != origin_of(r.current)) {
    std::erase_if(headers, [](const auto& f) { return header_named(f, {"authorization", "cookie"}); });
  }
  r.current = std::move(r.next);
  r.next.clear();
  r.redirect_status = 0;
  r.final_head = false;
  r.locations.clear();
  ++r.followed;
}

std::string refused_url_error(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

struct Sink {
  HttpRequest* req;
  CURL* easy;
};

void mark_head_ready(HttpRequest& req, CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  char* url = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
  req.status = status;
  req.final_url = url ? url : req.redirects.current;
  req.head_ready = true;
  req.changed.notify_all();
}

std::size_t on_response_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  auto& req = *sink.req;
  const std::string_view line(data, size * count);
  std::lock_guard lock(req.mutex);
  if (req.redirects.final_head) return size * count;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (an interim one's came before): start afresh.
    req.response_headers.clear();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    req.status_text = second == std::string_view::npos ? "" : trim(line.substr(second + 1));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    req.response_headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  switch (read_head_line(req.redirects, sink.easy, line)) {
    case HeadLine::stop:
      return 0;
    case HeadLine::final_head:
      mark_head_ready(req, sink.easy);
      break;
    case HeadLine::more:
      break;
  }
  return size * count;
}

std::size_t on_response_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  std::lock_guard lock(sink.req->mutex);
  if (!sink.req->head_ready) mark_head_ready(*sink.req, sink.easy);
  sink.req->body.append(data, size * count);
  return size * count;
}

int on_fetch_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpRequest*>(user)->cancelled.load() ? 1 : 0;
}

// Runs the whole request, hop by hop, on a blocking thread; waiters learn of the head and
// the end.
void perform(HttpRequest& req) {
  std::optional<std::string> error;
  Easy easy(nullptr, curl_easy_cleanup);
  try {
    easy = new_easy();
  } catch (const ServiceError& e) {
    error = e.what();
  }
  auto& r = req.redirects;
  r.current = req.url;
  std::string method = req.method;
  std::optional<std::string> data = req.data;
  auto fields = req.headers;
  while (easy) {
    CURL* h = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Sink sink{&req, h};
    auto headers = header_list(fields);
    base_options(h);
    curl_easy_setopt(h, CURLOPT_URL, r.current.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_response_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_response_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_fetch_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &req);
    if (req.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, req.connect_timeout_ms);
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);  // an answer to HEAD has no body to wait for
    } else if (method != "GET" || data) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // POST, PUT and PATCH always carry a body (an empty one says Content-Length: 0).
    static const std::string empty;
    const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
    if (data || body_method) {
      const std::string& bytes = data ? *data : empty;
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    }
    const CURLcode rc = curl_easy_perform(h);
    std::lock_guard lock(req.mutex);
    if (rc == CURLE_ABORTED_BY_CALLBACK && req.cancelled) {
      error = "request cancelled";
    } else if (!r.next.empty()) {
      take_redirect(r, method, &data, fields);
      req.response_headers.clear();
      req.status_text.clear();
      continue;
    } else if (!r.refused.empty()) {
      error = refused_url_error(r.refused);
    } else if (!r.failure.empty()) {
      error = "error sending request for url (" + req.url + "): " + r.failure;
    } else if (rc != CURLE_OK) {
      error = std::string("error sending request for url (") + req.url + "): " +
              (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    } else if (!req.head_ready) {
      mark_head_ready(req, h);
    }
    break;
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
  req->redirects.max = req->max_redirections;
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
  detail::Redirects redirects;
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
  return read_head_line(d.redirects, d.easy, std::string_view(data, size * count)) == HeadLine::stop ? 0 : size * count;
}

void run_download(std::vector<std::pair<std::string, std::string>> fields, Download& d) {
  const std::string& url = d.url;
  Easy easy = new_easy();
  CURL* h = easy.get();
  d.easy = h;
  char errbuf[CURL_ERROR_SIZE] = {};
  auto& r = d.redirects;
  r.current = url;
  std::string method = "GET";
  CURLcode rc = CURLE_OK;
  d.start = std::chrono::steady_clock::now();
  for (;;) {
    errbuf[0] = '\0';
    auto headers = header_list(fields);
    base_options(h);
    curl_easy_setopt(h, CURLOPT_URL, r.current.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_download_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
    // No Accept-Encoding: the file gets the bytes as served and total matches them.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_download_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
    rc = curl_easy_perform(h);
    if (r.next.empty()) break;
    take_redirect(r, method, nullptr, fields);
  }

  if (rc == CURLE_OK && !d.failed_status) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &d.status);
    if (d.status < 200 || d.status >= 300) d.failed_status = true;
  }
  std::optional<std::string> failure;
  if (!r.refused.empty()) {
    failure = refused_url_error(r.refused);
  } else if (!r.failure.empty()) {
    failure = "failed to download " + url + ": " + r.failure;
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

#include "platform/desktop/services/internal.h"
#include "tests/services/scripted_server.h"
#include "tests/services/support.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>

namespace harkwell::services::testing {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class ServicesHttp : public ServicesTest {
 protected:
  void SetUp() override {
    context.http_scope = [](std::string_view url, const std::vector<std::uint64_t>&) {
      return url.rfind("http://127.0.0.1:", 0) == 0;
    };
  }
  // fetch + fetch_send + fetch_read_body, as the page's fetch does.
  Json fetch(const Json& config, std::string* body = nullptr) {
    const Json rid = call("plugin:http|fetch", {{"clientConfig", config}}).json();
    const Json head = call("plugin:http|fetch_send", {{"rid", rid}}).json();
    const std::string b = call("plugin:http|fetch_read_body", {{"rid", head["rid"]}}).bytes();
    if (body) *body = b;
    return head;
  }
  static std::string header(const Json& head, const std::string& name) {
    for (const auto& pair : head["headers"]) {
      if (lower(pair[0]) == name) return pair[1];
    }
    return "<absent>";
  }
};

TEST_F(ServicesHttp, FetchAnswersStatusHeadersAndBody) {
  ScriptedServer server([](const std::string& head) {
    const bool posted = head.rfind("POST /echo ", 0) == 0;
    return ScriptedAnswer{ScriptedServer::answer(posted ? 201 : 404, posted ? "Created" : "Not Found",
                                                 posted ? "made" : "nothing here", "X-Test: yes\r\n")};
  });
  std::string body;
  const Json head = fetch({{"method", "POST"},
                           {"url", server.url("/echo")},
                           {"headers", {{"X-Token", "abc"}}},
                           {"data", {104, 105}}},
                          &body);
  EXPECT_EQ(head["status"], 201);
  EXPECT_EQ(head["statusText"], "Created");
  EXPECT_EQ(header(head, "x-test"), "yes");
  EXPECT_EQ(head["url"], server.url("/echo"));
  EXPECT_EQ(body, "made");
  const std::string request = server.requests().at(0);
  EXPECT_NE(request.find("X-Token: abc"), std::string::npos) << request;

  // Any status is an answer, not a failure.
  const Json missing = fetch({{"method", "GET"}, {"url", server.url("/nope")}}, &body);
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(body, "nothing here");

  // A POST without data still says how long its (empty) body is.
  fetch({{"method", "POST"}, {"url", server.url("/echo")}});
  const std::string empty_post = server.requests().at(2);
  EXPECT_NE(empty_post.find("Content-Length: 0"), std::string::npos) << empty_post;
}

TEST_F(ServicesHttp, HeadDoesNotWaitForABody) {
  // The server announces a large body and then keeps the connection open without one.
  ScriptedServer server([](const std::string&) {
    return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 734003200\r\n\r\n", true};
  });
  std::string body = "unset";
  const Json head = fetch({{"method", "HEAD"}, {"url", server.url("/qwen.zip")}}, &body);
  EXPECT_EQ(head["status"], 200);
  EXPECT_EQ(header(head, "content-length"), "734003200");
  EXPECT_EQ(body, "");
  EXPECT_EQ(server.requests().at(0).rfind("HEAD /qwen.zip ", 0), 0u);
}

TEST_F(ServicesHttp, RefusedUrlsSendNothing) {
  ScriptedServer server([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "")}; });
  const std::string other = "http://localhost:" + server.url("/x").substr(17);
  EXPECT_EQ(call("plugin:http|fetch", {{"clientConfig", {{"url", other}}}}).error(),
            "url not allowed on the configured scope: " + other);
  context.http_scope = [](std::string_view, const std::vector<std::uint64_t>&) { return true; };
  EXPECT_EQ(call("plugin:http|fetch", {{"clientConfig", {{"url", "file:///etc/passwd"}}}}).error(),
            "scheme file not supported");
  EXPECT_EQ(call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/"), }, {"method", "GET /x HTTP/1.1\r\n"}}}})
                .error()
                .rfind("invalid args `method` for command `fetch`", 0),
            0u);
  EXPECT_TRUE(server.requests().empty());

  // The scope decides with the grants the access check attached to the call.
  context.http_scope = [](std::string_view, const std::vector<std::uint64_t>& keys) {
    return keys == std::vector<std::uint64_t>{2};
  };
  Request granted;
  granted.args = {{"clientConfig", {{"url", server.url("/")}}}};
  granted.scope_keys = {2};
  EXPECT_TRUE(call_raw("plugin:http|fetch", granted).ok());
  EXPECT_FALSE(call("plugin:http|fetch", granted.args).ok());
}

// A redirect to `where`, and another origin whose answer a page must never get through one.
ScriptedAnswer moved(int status, const std::string& where) {
  return ScriptedAnswer{ScriptedServer::answer(status, "Moved", "moved", "Location: " + where + "\r\n")};
}

ScriptedServer other_origin() {
  return ScriptedServer([](const std::string&) {
    return ScriptedAnswer{ScriptedServer::answer(200, "OK", "other origin's secret")};
  });
}

// Every redirect's target passes the scope before it is followed: a bucket that redirects
// elsewhere never hands the page another origin's answer.
TEST_F(ServicesHttp, RedirectsLeadOnlyWhereTheScopeAdmits) {
  ScriptedServer other = other_origin();
  const std::string elsewhere = other.url("/secret");
  const std::string other_port = elsewhere.substr(17, elsewhere.find('/', 17) - 17);
  ScriptedServer bucket([&](const std::string& head) {
    if (head.rfind("GET /away ", 0) == 0) return moved(302, elsewhere);
    if (head.rfind("GET /away-301 ", 0) == 0) return moved(301, elsewhere);
    if (head.rfind("GET /away-307 ", 0) == 0) return moved(307, "//localhost:" + other_port + "/secret");
    if (head.rfind("GET /twice ", 0) == 0) return moved(302, "/away");
    if (head.rfind("GET /near ", 0) == 0) return moved(303, "/model.zip");
    return ScriptedAnswer{ScriptedServer::answer(200, "OK", "bucket file")};
  });
  const std::string origin = bucket.url("/");
  context.http_scope = [origin](std::string_view url, const std::vector<std::uint64_t>&) {
    return url.rfind(origin, 0) == 0;
  };
  struct Case {
    const char* name;
    std::string path;
    Json extra;
    std::string outcome;  // the body, or the error text
  };
  const std::vector<Case> cases = {
      {"302 to another origin", "/away", Json::object(), "url not allowed on the configured scope: " + elsewhere},
      {"301 to another origin", "/away-301", Json::object(), "url not allowed on the configured scope: " + elsewhere},
      {"307 to another host, scheme-relative", "/away-307", Json::object(),
       "url not allowed on the configured scope: http://localhost:" + other_port + "/secret"},
      {"second hop leaves", "/twice", Json::object(), "url not allowed on the configured scope: " + elsewhere},
      {"within the origin", "/near", Json::object(), "bucket file"},
      {"not followed at all", "/away", Json{{"maxRedirections", 0}}, "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json config = {{"url", bucket.url(c.path)}};
    config.update(c.extra);
    const Json rid = call("plugin:http|fetch", {{"clientConfig", config}}).json();
    auto head = call("plugin:http|fetch_send", {{"rid", rid}});
    std::string got = head.ok() ? call("plugin:http|fetch_read_body", {{"rid", rid}}).bytes() : head.error();
    EXPECT_EQ(got, c.outcome);
  }
  EXPECT_TRUE(other.requests().empty()) << other.requests().at(0);
}

TEST_F(ServicesHttp, CancelledRequestIsGone) {
  ScriptedServer server([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "x")}; });
  const Json rid = call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/")}}}}).json();
  EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", rid}}).ok());
  EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", rid}}).error(), "unknown request " + rid.dump());
}

// Requests a page builds and never sends are dropped after a while, and open requests are
// bounded, so memory stays flat whatever a page leaves behind.
TEST_F(ServicesHttp, UnsentAndUnreadRequestsAreBounded) {
  ScriptedServer server([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "x")}; });
  const Json config = {{"clientConfig", {{"url", server.url("/")}}}};
  const Json first = call("plugin:http|fetch", config).json();
  for (std::size_t i = 1; i < detail::kMaxHttpRequests; ++i) ASSERT_TRUE(call("plugin:http|fetch", config).ok());
  EXPECT_EQ(call("plugin:http|fetch", config).error(), "too many requests open (256): send, read or cancel one first");
  ASSERT_TRUE(call("plugin:http|fetch_cancel", {{"rid", first}}).ok());
  const Json sent = call("plugin:http|fetch", config).json();
  ASSERT_TRUE(call("plugin:http|fetch_send", {{"rid", sent}}).ok());  // sent, its body never read

  // Past their lifetime the unsent ones go; the sent one stays readable.
  context.shared().http.unsent_lifetime = std::chrono::seconds(0);
  const Json next = call("plugin:http|fetch", config).json();
  EXPECT_EQ(context.shared().http.requests.size(), 2u);
  EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", first.get<int>() + 1}}).error(),
            "unknown request " + std::to_string(first.get<int>() + 1));
  EXPECT_EQ(call("plugin:http|fetch_read_body", {{"rid", sent}}).bytes(), "x");
  EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", next}}).ok());
  EXPECT_TRUE(server.requests().size() == 1u);
}

// Downloads stream into a file under the fs scope and report each written chunk.
class ServicesDownload : public ServicesHttp {
 protected:
  void SetUp() override {
    ServicesHttp::SetUp();
    context.download_scope = [](std::string_view url) {
      return url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("https://127.0.0.1:", 0) == 0;
    };
    models = dir(BaseDirectory::AppLocalData) / "models";
    fs::create_directories(models);
    context.fs_scope = [this](const fs::path& p) {
      const fs::path rel = p.lexically_relative(models);
      return !rel.empty() && *rel.begin() != "..";
    };
    channel = [this](const Json& v) -> std::optional<ChannelSink> {
      if (v != "__CHANNEL__:7") return std::nullopt;
      return ChannelSink([this](const Json& m) {
        std::lock_guard lock(mutex);
        messages.push_back(m);
      });
    };
  }
  Outcome download(const std::string& url, const fs::path& file) {
    return call("plugin:upload|download", {{"id", 12345},
                                           {"url", url},
                                           {"filePath", file.string()},
                                           {"headers", Json::object()},
                                           {"onProgress", "__CHANNEL__:7"}});
  }
  // The messages add up to the file, each carries the running total, in order.
  void expect_progress_matches(std::size_t size, std::uint64_t total) {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(messages.empty());
    std::uint64_t sum = 0;
    for (const auto& m : messages) {
      EXPECT_GT(m["progress"].get<std::uint64_t>(), 0u);
      sum += m["progress"].get<std::uint64_t>();
      EXPECT_EQ(m["progressTotal"], sum);
      EXPECT_EQ(m["total"], total);
      EXPECT_TRUE(m["transferSpeed"].is_number());
    }
    EXPECT_EQ(sum, size);
  }

  fs::path models;
  std::mutex mutex;
  std::vector<Json> messages;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

TEST_F(ServicesDownload, WholeBodyWithProgress) {
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  ScriptedServer server([&](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", body)}; });
  write_file(models / "parakeet.zip", "an older, longer file that must be replaced entirely" + std::string(5'000'000, 'x'));
  ASSERT_TRUE(download(server.url("/parakeet.zip"), models / "parakeet.zip").ok());
  EXPECT_EQ(read_file(models / "parakeet.zip"), body);
  expect_progress_matches(body.size(), body.size());
  const std::string request = lower(server.requests().at(0));
  EXPECT_EQ(request.rfind("get /parakeet.zip ", 0), 0u);
  EXPECT_EQ(request.find("accept-encoding"), std::string::npos) << "no compression is negotiated";
}

TEST_F(ServicesDownload, ChunkedBodyHasNoTotal) {
  ScriptedServer server([](const std::string&) {
    return ScriptedAnswer{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                          "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"};
  });
  ASSERT_TRUE(download(server.url("/q"), models / "q.zip").ok());
  EXPECT_EQ(read_file(models / "q.zip"), "hello world");
  expect_progress_matches(11, 0);
}

// The trust file comes from CURL_CA_BUNDLE (else SSL_CERT_FILE), as for the curl program: one
// that cannot be read fails the https request.
TEST_F(ServicesDownload, HttpsTrustsTheFileNamedInTheEnvironment) {
  ScriptedServer server([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "x")}; });
  const std::string url = "https" + server.url("/q.zip").substr(4);
  const fs::path missing = models / "no-such-ca.pem";
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    ::setenv(name, missing.c_str(), 1);
    auto out = download(url, models / "q.zip");
    ::unsetenv(name);
    EXPECT_NE(out.error().find(missing.string()), std::string::npos) << name << ": " << out.error();
    EXPECT_FALSE(fs::exists(models / "q.zip")) << name;
  }
}

TEST_F(ServicesDownload, FailuresWriteNoFile) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::string error_start;
  } cases[] = {
      {"not found", {ScriptedServer::answer(404, "Not Found", "<Error>NoSuchKey</Error>")},
       "request failed with status code 404: <Error>NoSuchKey</Error>"},
      {"server error", {ScriptedServer::answer(503, "Unavailable", "")}, "request failed with status code 503: "},
      {"shorter than its length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n" + pattern(40000)},
       "failed to download "},
      {"broken chunks",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n10\r\nonly a few"},
       "failed to download "},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const std::string&) { return c.answer; });
    const fs::path file = models / "fail.zip";
    auto out = download(server.url("/fail.zip"), file);
    if (c.error_start.rfind("request failed", 0) == 0) {
      EXPECT_EQ(out.error(), c.error_start) << c.name;  // the whole text: status and body
    } else {
      EXPECT_EQ(out.error().substr(0, c.error_start.size()), c.error_start) << c.name << ": " << out.error();
    }
    EXPECT_FALSE(fs::exists(file)) << c.name;
  }
}

TEST_F(ServicesDownload, OtherFilesAreWrittenWhileADownloadRuns) {
  // The server sends the first bytes of the body and then stalls.
  auto server = std::make_unique<ScriptedServer>([](const std::string&) {
    return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst", true};
  });
  std::promise<void> first_bytes;
  std::once_flag once;
  channel = [&](const Json&) -> std::optional<ChannelSink> {
    return ChannelSink([&](const Json&) { std::call_once(once, [&] { first_bytes.set_value(); }); });
  };
  Request request;
  request.args = {{"url", server->url("/big.zip")}, {"filePath", (models / "big.zip").string()}, {"onProgress", "__CHANNEL__:1"}};
  request.channel = channel;
  auto running = rt::Runtime::global().submit((*registry.find("plugin:upload|download"))(std::move(request), context));
  first_bytes.get_future().wait();

  // Enough distinct paths that any lock shared between paths would be hit.
  for (int i = 0; i < 200; ++i) {
    Request w;
    w.args = nullptr;
    w.body = "note " + std::to_string(i);
    w.headers = {{"path", "models/n" + std::to_string(i) + ".md"}, {"options", R"({"baseDir":"AppLocalData"})"}};
    ASSERT_TRUE(call_raw("plugin:fs|write_text_file", std::move(w)).ok());
  }
  EXPECT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the writes waited for the download to end";

  server.reset();  // the body ends short of its length: the download fails, no file stays
  EXPECT_THROW(running.get(), ServiceError);
  EXPECT_FALSE(fs::exists(models / "big.zip"));
}

TEST_F(ServicesDownload, DestinationMustBeInScope) {
  ScriptedServer server([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "x")}; });
  const fs::path outside = tmp.path() / "elsewhere.zip";
  EXPECT_EQ(download(server.url("/x"), outside).error(), "forbidden path: " + outside.string());
  EXPECT_EQ(download("ftp://127.0.0.1/x", models / "x").error(), "scheme ftp not supported");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(outside));
}

// A download reads only where the scope admits, on the first URL and on every redirect: a page
// cannot fetch another (intranet) address into a file, directly or through the bucket.
TEST_F(ServicesDownload, UrlsAndRedirectsLeadOnlyWhereTheScopeAdmits) {
  ScriptedServer other = other_origin();
  const std::string elsewhere = other.url("/secret");
  const std::string other_port = elsewhere.substr(17, elsewhere.find('/', 17) - 17);
  ScriptedServer bucket([&](const std::string& head) {
    if (head.rfind("GET /away ", 0) == 0) return moved(302, elsewhere);
    if (head.rfind("GET /away-307 ", 0) == 0) return moved(307, "//localhost:" + other_port + "/secret");
    if (head.rfind("GET /twice ", 0) == 0) return moved(301, "/away");
    if (head.rfind("GET /near ", 0) == 0) return moved(302, "/qwen.zip");
    return ScriptedAnswer{ScriptedServer::answer(200, "OK", "bucket file")};
  });
  const std::string origin = bucket.url("/");
  context.download_scope = [origin](std::string_view url) { return url.rfind(origin, 0) == 0; };
  // fetch's own scope admits everything here: the download must not lean on it.
  context.http_scope = [](std::string_view, const std::vector<std::uint64_t>&) { return true; };
  struct Case {
    const char* name;
    std::string url;
    std::string error;  // empty: the bucket's file is written
  };
  const std::vector<Case> cases = {
      {"another origin", elsewhere, "url not allowed on the configured scope: " + elsewhere},
      {"302 to another origin", bucket.url("/away"), "url not allowed on the configured scope: " + elsewhere},
      {"307 to another host, scheme-relative", bucket.url("/away-307"),
       "url not allowed on the configured scope: http://localhost:" + other_port + "/secret"},
      {"second hop leaves", bucket.url("/twice"), "url not allowed on the configured scope: " + elsewhere},
      {"within the origin", bucket.url("/near"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = models / "model.zip";
    auto out = download(c.url, file);
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(read_file(file), "bucket file");
    } else {
      EXPECT_EQ(out.error(), c.error);
      EXPECT_FALSE(fs::exists(file));
    }
    fs::remove(file);
  }
  EXPECT_TRUE(other.requests().empty()) << other.requests().at(0);
  // The same-origin redirect was followed to its target.
  const auto asked = bucket.requests();
  EXPECT_NE(std::find_if(asked.begin(), asked.end(), [](const std::string& r) { return r.rfind("GET /qwen.zip ", 0) == 0; }),
            asked.end());

  // No scope set admits nothing.
  context.download_scope = nullptr;
  EXPECT_EQ(download(bucket.url("/x.zip"), models / "x.zip").error(),
            "url not allowed on the configured scope: " + bucket.url("/x.zip"));
}

// A link swapped in for the destination after the check is not written through.
TEST_F(ServicesDownload, ADestinationSwappedForALinkIsNotWrittenThrough) {
  ScriptedServer server([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "x")}; });
  const fs::path outside = tmp.path() / "elsewhere.zip";
  write_file(outside, "kept");
  const fs::path destination = models / "qwen.zip";
  bool swapped = false;
  detail::before_open_for_tests = [&](const fs::path&) {
    if (std::exchange(swapped, true)) return;
    fs::create_symlink(outside, destination);
  };
  auto out = download(server.url("/qwen.zip"), destination);
  detail::before_open_for_tests = nullptr;
  EXPECT_TRUE(swapped);
  EXPECT_EQ(out.error(), "forbidden path: " + destination.string());
  EXPECT_EQ(read_file(outside), "kept");
}

}  // namespace
}  // namespace harkwell::services::testing

/*
 * Runs the plugin:http and plugin:upload commands against scripted local servers and checks both
 * what the caller gets and what the servers were asked. A fetch takes three calls tied by a
 * request id: fetch builds the request, fetch_send returns status and headers, fetch_read_body
 * returns the bytes. A download is one call that writes a file and reports progress through a
 * channel. Many tests set the scope functions on the shared context to admit one server, then
 * check that a second server received no request. The redirect answers and their expected outcomes
 * are shared by the fetch and download tests.
 */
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
  // tolower is undefined for negative values other than EOF, so a char that may be signed is made
  // unsigned first.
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
    // The body is read even when the caller passes no place for it, so every fetch goes through
    // all three steps.
    const std::string b = call("plugin:http|fetch_read_body", {{"rid", head["rid"]}}).bytes();
    if (body) *body = b;
    return head;
  }
  // name must be given in lower case, since only the received name is lowered. The first match
  // wins, and "<absent>" keeps a missing header apart from one with an empty value.
  static std::string header(const Json& head, const std::string& name) {
    for (const auto& pair : head["headers"]) {
      if (lower(pair[0]) == name) return pair[1];
    }
    return "<absent>";
  }
};

TEST_F(ServicesHttp, FetchAnswersStatusHeadersAndBody) {
  ScriptedServer server([](const std::string& head) {
    // The blank after /echo ends the path, so a longer path would not match. Anything but this
    // POST gets 404.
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
  // Index 2 is the third request, after the first POST and the GET for /nope.
  const std::string empty_post = server.requests().at(2);
  EXPECT_NE(empty_post.find("Content-Length: 0"), std::string::npos) << empty_post;
}

TEST_F(ServicesHttp, HeadDoesNotWaitForABody) {
  // The server announces a large body and then keeps the connection open without one.
  ScriptedServer server([](const std::string&) {
    return ScriptedAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 734003200\r\n\r\n", true};
  });
  // Starts with a value, so the empty string checked below must have come from the read and not
  // from an untouched variable.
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
  // From here the scope admits everything, so the next two refusals come from the scheme and
  // method checks alone.
  context.http_scope = [](std::string_view, const std::vector<std::uint64_t>&) { return true; };
  EXPECT_EQ(call("plugin:http|fetch", {{"clientConfig", {{"url", "file:///etc/passwd"}}}}).error(),
            "scheme file not supported");
  // The method contains blanks and a line break, which would alter the request line if sent as it
  // stands. Only the start of the error is compared.
  EXPECT_EQ(call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/"), }, {"method", "GET /x HTTP/1.1\r\n"}}}})
                .error()
                .rfind("invalid args `method` for command `fetch`", 0),
            0u);
  EXPECT_TRUE(server.requests().empty());

  // The scope decides with the grants the access check attached to the call.
  context.http_scope = [](std::string_view, const std::vector<std::uint64_t>& keys) {
    return keys == std::vector<std::uint64_t>{2};
  };
  // The same arguments are used twice: with key 2 attached the scope admits them, and through
  // call(), which is given no keys, it does not. granted is passed by copy so its args remain
  // usable.
  Request granted;
  granted.args = {{"clientConfig", {{"url", server.url("/")}}}};
  granted.scope_keys = {2};
  EXPECT_TRUE(call_raw("plugin:http|fetch", granted).ok());
  EXPECT_FALSE(call("plugin:http|fetch", granted.args).ok());
}

// A redirect to `where`, and another origin whose answer a page must never get through one.
ScriptedAnswer moved(int status, const std::string& where) {
  // The body "moved" makes a redirect that was not followed recognisable in the result.
  return ScriptedAnswer{ScriptedServer::answer(status, "Moved", "moved", "Location: " + where + "\r\n")};
}

// It answers any path with 200, so a redirect that did reach it would succeed and show up both in
// the body and in requests().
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
    // The first hop stays on the bucket and is followed; the refusal has to come from the second,
    // which shows that each target is checked and not just the first.
    if (head.rfind("GET /twice ", 0) == 0) return moved(302, "/away");
    if (head.rfind("GET /near ", 0) == 0) return moved(303, "/model.zip");
    return ScriptedAnswer{ScriptedServer::answer(200, "OK", "bucket file")};
  });
  // The trailing slash closes the port number. Without it, an origin on port 4000 would also admit
  // port 40001.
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
    // Adds the case's own options to the configuration; with maxRedirections 0 the redirect itself
    // becomes the answer.
    config.update(c.extra);
    const Json rid = call("plugin:http|fetch", {{"clientConfig", config}}).json();
    auto head = call("plugin:http|fetch_send", {{"rid", rid}});
    // A failed send has no body to read, so its error text takes the body's place and one expected
    // string serves both kinds of case.
    std::string got = head.ok() ? call("plugin:http|fetch_read_body", {{"rid", rid}}).bytes() : head.error();
    EXPECT_EQ(got, c.outcome);
  }
  // The error texts alone would not show whether a request went out before the refusal. The
  // streamed at(0) is evaluated only when the check fails, that is, when there is an entry to
  // show.
  EXPECT_TRUE(other.requests().empty()) << other.requests().at(0);
}

// A bucket answering with the forms of redirect a hostile server may send, each pointing at
// `away` (another origin) or `away_v6` (one on [::1]); anything else is the bucket's file.
ScriptedAnswer hostile_redirect(const std::string& head, const std::string& away, const std::string& away_v6) {
  // The path lies between the first two blanks of the request line: "GET /300 HTTP/1.1" gives
  // /300.
  std::string path = head.substr(head.find(' ') + 1);
  path = path.substr(0, path.find(' '));
  // The length is computed from the body, so it stays right for any text. Each line in headers
  // must bring its own line end, because the blank line that closes the head follows directly.
  auto with = [](const std::string& status_line, const std::string& headers, const std::string& body = "moved") {
    return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers +
           "\r\n" + body;
  };
  const std::string away_field = "Location: " + away + "\r\n";
  if (path == "/300") return ScriptedAnswer{with("HTTP/1.1 300 Multiple Choices", away_field)};
  // Written out by hand because a 304 answer carries no body, while with() would add "moved" and
  // its length.
  if (path == "/304") return ScriptedAnswer{"HTTP/1.1 304 Not Modified\r\nConnection: close\r\n" + away_field + "\r\n"};
  if (path == "/305") return ScriptedAnswer{with("HTTP/1.1 305 Use Proxy", away_field)};
  if (path == "/306") return ScriptedAnswer{with("HTTP/1.1 306 Switch Proxy", away_field)};
  if (path == "/399") return ScriptedAnswer{with("HTTP/1.1 399 Whatever", away_field)};
  if (path == "/two-locations") return ScriptedAnswer{with("HTTP/1.1 302 Found", "Location: /file\r\n" + away_field)};
  // The same two fields as above in the other order, so a client that takes the first Location and
  // one that takes the last would each be caught by one of the two.
  if (path == "/two-locations-inside-last") {
    return ScriptedAnswer{with("HTTP/1.1 302 Found", away_field + "Location: /file\r\n")};
  }
  // The status is still read as 302 despite the second blank: the tests expect the target to be
  // refused by the scope, not returned as an ordinary answer.
  if (path == "/two-spaces") return ScriptedAnswer{with("HTTP/1.1  302 Found", away_field)};
  // The interim 100 answer has to be skipped, so the status that counts is the 300 after it.
  if (path == "/continue-300") {
    return ScriptedAnswer{"HTTP/1.1 100 Continue\r\n\r\n" + with("HTTP/1.1 300 Multiple Choices", away_field)};
  }
  // The first hop is an allowed redirect to /300. That answer is final, although it carries a
  // Location to the other origin.
  if (path == "/inside-then-300") return ScriptedAnswer{with("HTTP/1.1 302 Found", "Location: /300\r\n")};
  if (path == "/v6-300") return ScriptedAnswer{with("HTTP/1.1 300 Multiple Choices", "Location: " + away_v6 + "\r\n")};
  if (path == "/v6-302") return ScriptedAnswer{with("HTTP/1.1 302 Found", "Location: " + away_v6 + "\r\n")};
  if (path == "/loop") return ScriptedAnswer{with("HTTP/1.1 302 Found", "Location: /loop\r\n")};
  // Builds /to-file-301 and its four siblings, which differ only in status. Their target /file
  // matches no branch and falls through to the 200 at the end.
  for (const char* status : {"301", "302", "303", "307", "308"}) {
    if (path == std::string("/to-file-") + status) {
      return ScriptedAnswer{with(std::string("HTTP/1.1 ") + status + " Moved", "Location: /file\r\n")};
    }
  }
  if (path == "/to-other") return ScriptedAnswer{with("HTTP/1.1 302 Found", away_field)};
  return ScriptedAnswer{with("HTTP/1.1 200 OK", "", "bucket file")};
}

// The redirect forms a hostile bucket sends, and where each leads.
struct RedirectForm {
  const char* path;
  int status;           // of the answer the page gets; 0: the call fails
  std::string outcome;  // the body, or the error text ("<away>" and "<v6>" stand for those addresses)
};

std::string expand(std::string text, const std::string& away, const std::string& away_v6) {
  // Each mark is replaced at its first occurrence only, and a text without marks comes back
  // unchanged. "<bucket>" is left in place for the callers to fill in.
  for (auto [mark, value] : {std::pair<std::string, std::string>{"<away>", away}, {"<v6>", away_v6}}) {
    if (auto at = text.find(mark); at != std::string::npos) text.replace(at, mark.size(), value);
  }
  return text;
}

// Only 301, 302, 303, 307 and 308 redirect, and each target passes the scope first; every
// other status is the answer itself, whatever its Location says. No form reaches another
// origin, on IPv4 or IPv6.
TEST_F(ServicesHttp, NoRedirectFormLeavesTheScope) {
  ScriptedServer other = other_origin();
  ScriptedServer other_v6([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "v6 secret")}; },
                          true);
  const std::string away = other.url("/secret"), away_v6 = other_v6.url("/secret");
  // The script reads both addresses by reference, so they are declared before the server that uses
  // them.
  ScriptedServer bucket([&](const std::string& head) { return hostile_redirect(head, away, away_v6); });
  const std::string origin = bucket.url("/");
  context.http_scope = [origin](std::string_view url, const std::vector<std::uint64_t>&) {
    return url.rfind(origin, 0) == 0;
  };
  const std::string refused = "url not allowed on the configured scope: ";
  // Every entry is asked for with the default redirect limit, which is why /loop ends at 20. The
  // entries for 300, 304, 305, 306 and 399 expect the answer itself, even though each has a
  // Location outside the scope.
  const std::vector<RedirectForm> forms = {
      {"/300", 300, "moved"},
      {"/304", 304, ""},
      {"/305", 305, "moved"},
      {"/306", 306, "moved"},
      {"/399", 399, "moved"},
      {"/two-locations", 0, "error sending request for url (<bucket>/two-locations): redirect with more than one Location"},
      {"/two-locations-inside-last", 0,
       "error sending request for url (<bucket>/two-locations-inside-last): redirect with more than one Location"},
      {"/two-spaces", 0, refused + "<away>"},
      {"/continue-300", 300, "moved"},
      {"/inside-then-300", 300, "moved"},
      {"/v6-300", 300, "moved"},
      {"/v6-302", 0, refused + "<v6>"},
      {"/loop", 0, "error sending request for url (<bucket>/loop): Maximum (20) redirects followed"},
      {"/to-file-308", 200, "bucket file"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.path);
    const std::string url = bucket.url(form.path);
    const std::string expected = expand(form.outcome, away, away_v6);
    const Json rid = call("plugin:http|fetch", {{"clientConfig", {{"url", url}}}}).json();
    auto head = call("plugin:http|fetch_send", {{"rid", rid}});
    // The failure is expected from fetch_send; fetch itself succeeds because the first URL is
    // within the scope. There is no answer to read afterwards, so the loop moves on.
    if (form.status == 0) {
      std::string want = expected;
      // "<bucket>" is 8 characters long. url("") supplies the address without a path, since the
      // path follows the mark in the text.
      if (auto at = want.find("<bucket>"); at != std::string::npos) want.replace(at, 8, bucket.url(""));
      EXPECT_EQ(head.error(), want);
      continue;
    }
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(head.json()["status"], form.status);
    EXPECT_EQ(call("plugin:http|fetch_read_body", {{"rid", rid}}).bytes(), expected);
    // After a followed redirect the answer reports the URL of the last hop, not the one the page
    // asked for.
    if (std::string(form.path) == "/inside-then-300") {
      EXPECT_EQ(head.json()["url"], bucket.url("/300"));
    }
  }
  EXPECT_TRUE(other.requests().empty()) << other.requests().at(0);
  EXPECT_TRUE(other_v6.requests().empty()) << other_v6.requests().at(0);

  // The page's own bound on hops.
  const auto asked = bucket.requests().size();
  const Json rid = call("plugin:http|fetch", {{"clientConfig", {{"url", bucket.url("/loop")}, {"maxRedirections", 3}}}}).json();
  EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", rid}}).error(),
            "error sending request for url (" + bucket.url("/loop") + "): Maximum (3) redirects followed");
  // Three redirects allowed means four requests: the first one and three followed hops. The fourth
  // answer redirects again and ends the call.
  EXPECT_EQ(bucket.requests().size() - asked, 4u);
}

// Each hop asks as the usual rules say: 303, and 301 or 302 after a POST, turn into a GET
// without the body; 307 and 308 repeat the request; credentials stay with their origin.
TEST_F(ServicesHttp, RedirectedRequestsFollowTheUsualMethodRules) {
  ScriptedServer other = other_origin();
  ScriptedServer bucket([&](const std::string& head) { return hostile_redirect(head, other.url("/secret"), ""); });
  const std::string origin = bucket.url("/"), other_origin_url = other.url("/");
  // Both origins are admitted here, so a header missing on the second one was dropped by the
  // redirect rules and not by a refusal.
  context.http_scope = [&](std::string_view url, const std::vector<std::uint64_t>&) {
    return url.rfind(origin, 0) == 0 || url.rfind(other_origin_url, 0) == 0;
  };
  struct Case {
    const char* method;
    const char* path;
    const char* next;  // the start of the second request
    bool keeps_body;
    bool keeps_type;   // the body's headers go with it
  };
  // PUT after 302 keeps its method and body, unlike POST. HEAD after 303 stays HEAD and, having no
  // body to drop, keeps its Content-Type.
  const Case cases[] = {
      {"POST", "/to-file-301", "GET /file ", false, false},  {"POST", "/to-file-302", "GET /file ", false, false},
      {"PUT", "/to-file-303", "GET /file ", false, false},   {"HEAD", "/to-file-303", "HEAD /file ", false, true},
      {"PUT", "/to-file-302", "PUT /file ", true, true},     {"POST", "/to-file-307", "POST /file ", true, true},
      {"PATCH", "/to-file-308", "PATCH /file ", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto before = bucket.requests().size();
    Json config = {{"method", c.method},
                   {"url", bucket.url(c.path)},
                   {"headers", {{"Content-Type", "text/plain"}, {"Authorization", "Bearer k"}}}};
    // HEAD is sent without data, so keeps_body is false for it from the start. The others send two
    // byte values, hence the "content-length: 2" looked for below.
    if (std::string(c.method) != "HEAD") config["data"] = {104, 105};
    fetch(config);
    const auto asked = bucket.requests();
    // Exactly two requests: the original path and /file. With fewer, asked.back() would be the
    // first request and the checks would test the wrong one.
    ASSERT_EQ(asked.size() - before, 2u);
    // Header names may be sent in any case, so the whole request is lowered, and the expected
    // start along with it.
    const std::string second = lower(asked.back());
    EXPECT_EQ(second.rfind(lower(c.next), 0), 0u) << second;
    EXPECT_EQ(second.find("content-length: 2") != std::string::npos, c.keeps_body) << second;
    EXPECT_EQ(second.find("content-type: text/plain") != std::string::npos, c.keeps_type) << second;
    EXPECT_NE(second.find("authorization: bearer k"), std::string::npos) << "same origin keeps it";
  }
  // The other server differs only in its port, which already makes it another origin:
  // Authorization must be left out while the custom header travels on.
  fetch({{"url", bucket.url("/to-other")}, {"headers", {{"Authorization", "Bearer k"}, {"X-Kept", "1"}}}});
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(lower(other.requests()[0]).find("authorization"), std::string::npos) << other.requests()[0];
  EXPECT_NE(other.requests()[0].find("X-Kept: 1"), std::string::npos);
}

TEST_F(ServicesHttp, CancelledRequestIsGone) {
  ScriptedServer server([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "x")}; });
  const Json rid = call("plugin:http|fetch", {{"clientConfig", {{"url", server.url("/")}}}}).json();
  EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", rid}}).ok());
  // Cancelling removes the entry, so a later send gets the same answer as an id that was never
  // given out.
  EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", rid}}).error(), "unknown request " + rid.dump());
}

// Requests a page builds and never sends are dropped after a while, and open requests are
// bounded, so memory stays flat whatever a page leaves behind.
TEST_F(ServicesHttp, UnsentAndUnreadRequestsAreBounded) {
  ScriptedServer server([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "x")}; });
  const Json config = {{"clientConfig", {{"url", server.url("/")}}}};
  const Json first = call("plugin:http|fetch", config).json();
  // The count starts at 1 because first already holds a place; after the loop the table is exactly
  // full and the next fetch must fail.
  for (std::size_t i = 1; i < detail::kMaxHttpRequests; ++i) ASSERT_TRUE(call("plugin:http|fetch", config).ok());
  // The text spells out the limit, so it has to change together with kMaxHttpRequests.
  EXPECT_EQ(call("plugin:http|fetch", config).error(), "too many requests open (256): send, read or cancel one first");
  // Cancelling frees one place, which the next fetch takes. The table is full again, now with one
  // request that has been sent.
  ASSERT_TRUE(call("plugin:http|fetch_cancel", {{"rid", first}}).ok());
  const Json sent = call("plugin:http|fetch", config).json();
  ASSERT_TRUE(call("plugin:http|fetch_send", {{"rid", sent}}).ok());  // sent, its body never read

  // Past their lifetime the unsent ones go; the sent one stays readable.
  context.shared().http.unsent_lifetime = std::chrono::seconds(0);
  const Json next = call("plugin:http|fetch", config).json();
  // Of the 256 entries the 255 unsent ones are gone; the sent one and the new one remain.
  EXPECT_EQ(context.shared().http.requests.size(), 2u);
  // The id after first is taken to belong to the second fetch, which was never sent and so has
  // been dropped.
  EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", first.get<int>() + 1}}).error(),
            "unknown request " + std::to_string(first.get<int>() + 1));
  EXPECT_EQ(call("plugin:http|fetch_read_body", {{"rid", sent}}).bytes(), "x");
  EXPECT_TRUE(call("plugin:http|fetch_cancel", {{"rid", next}}).ok());
  // Only one of the several hundred fetches was sent, and building a request contacts no server.
  EXPECT_TRUE(server.requests().size() == 1u);
}

// Downloads stream into a file under the fs scope and report each written chunk.
class ServicesDownload : public ServicesHttp {
 protected:
  void SetUp() override {
    // The base set-up comes first. It leaves the fetch scope in place, while downloads are
    // governed by the separate download_scope set next.
    ServicesHttp::SetUp();
    // https is admitted too, so the trust file test gets past the scope and fails at the trust
    // file.
    context.download_scope = [](std::string_view url) {
      return url.rfind("http://127.0.0.1:", 0) == 0 || url.rfind("https://127.0.0.1:", 0) == 0;
    };
    models = dir(BaseDirectory::AppLocalData) / "models";
    fs::create_directories(models);
    // Narrower than the data folder: only models and what lies below it can be written, so a
    // destination elsewhere in the data folder is refused as well.
    context.fs_scope = [this](const fs::path& p) {
      const fs::path rel = p.lexically_relative(models);
      return !rel.empty() && *rel.begin() != "..";
    };
    // Just this one channel name yields a sink. The sink locks because the messages are read by
    // the test while a handler may run on another thread.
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
    // An empty list would pass the loop below without checking anything. The assertion leaves this
    // helper only, not the calling test.
    ASSERT_FALSE(messages.empty());
    std::uint64_t sum = 0;
    for (const auto& m : messages) {
      EXPECT_GT(m["progress"].get<std::uint64_t>(), 0u);
      sum += m["progress"].get<std::uint64_t>();
      // progress is the size of one chunk and progressTotal the sum so far: chunks of 5 and 6
      // bytes would report 5 and then 11. total is the announced length, or 0 when there is none.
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
  // Multiplying by 131 alone repeats every 256 bytes, so i / 977 shifts the sequence every 977
  // bytes. A lost, doubled or swapped chunk then shows in the comparison. The first values are 0,
  // 131 and 6, the last being 262 & 0xff.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
  return s;
}

TEST_F(ServicesDownload, WholeBodyWithProgress) {
  // The extra 17 bytes keep the size off any round buffer length, so a short last piece is
  // exercised as well.
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  ScriptedServer server([&](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", body)}; });
  // The old file has over 5,000,000 bytes and the new body 3,145,745, so writing over it in place
  // without truncation would leave an old tail.
  write_file(models / "parakeet.zip", "an older, longer file that must be replaced entirely" + std::string(5'000'000, 'x'));
  ASSERT_TRUE(download(server.url("/parakeet.zip"), models / "parakeet.zip").ok());
  EXPECT_EQ(read_file(models / "parakeet.zip"), body);
  expect_progress_matches(body.size(), body.size());
  const std::string request = lower(server.requests().at(0));
  EXPECT_EQ(request.rfind("get /parakeet.zip ", 0), 0u);
  EXPECT_EQ(request.find("accept-encoding"), std::string::npos) << "no compression is negotiated";
}

TEST_F(ServicesDownload, ChunkedBodyHasNoTotal) {
  // Chunk sizes are hexadecimal and count the leading blank of " world": 5 + 6 = 11 bytes. With no
  // Content-Length the reported total is 0.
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
  // Dropping the first four characters removes "http" and keeps the rest from the colon on. The
  // server speaks plain HTTP, so the checks below look for the trust file's name to tell this
  // failure from a failed handshake.
  const std::string url = "https" + server.url("/q.zip").substr(4);
  const fs::path missing = models / "no-such-ca.pem";
  // Each variable is set by itself and removed right after its download, because CURL_CA_BUNDLE
  // would otherwise take precedence in the second round.
  for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    ::setenv(name, missing.c_str(), 1);
    auto out = download(url, models / "q.zip");
    ::unsetenv(name);
    EXPECT_NE(out.error().find(missing.string()), std::string::npos) << name << ": " << out.error();
    EXPECT_FALSE(fs::exists(models / "q.zip")) << name;
  }
}

TEST_F(ServicesDownload, FailuresWriteNoFile) {
  // The last two cases break off after a good status line. One sends 40000 of 100000 announced
  // bytes; the other announces a chunk of hexadecimal 10, that is 16 bytes, and sends 10.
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
    // Errors built from a status are compared whole. For a broken transfer only the start is fixed
    // here, as the rest describes the transport's own failure.
    if (c.error_start.rfind("request failed", 0) == 0) {
      EXPECT_EQ(out.error(), c.error_start) << c.name;  // the whole text: status and body
    } else {
      EXPECT_EQ(out.error().substr(0, c.error_start.size()), c.error_start) << c.name << ": " << out.error();
    }
    // In the broken transfers some data may already have arrived, yet nothing may be left under
    // the destination's name.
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
  // Replaces the fixture's channel and accepts any name. Setting a promise twice throws, and the
  // sink runs once per message, hence call_once.
  channel = [&](const Json&) -> std::optional<ChannelSink> {
    return ChannelSink([&](const Json&) { std::call_once(once, [&] { first_bytes.set_value(); }); });
  };
  Request request;
  request.args = {{"url", server->url("/big.zip")}, {"filePath", (models / "big.zip").string()}, {"onProgress", "__CHANNEL__:1"}};
  // The handler is started directly, so the request must bring its own channel.
  request.channel = channel;
  auto running = rt::Runtime::global().submit((*registry.find("plugin:upload|download"))(std::move(request), context));
  // Waits until the first chunk has been reported, so the download is certainly under way when the
  // other writes begin.
  first_bytes.get_future().wait();

  // Enough distinct paths that any lock shared between paths would be hit.
  for (int i = 0; i < 200; ++i) {
    Request w;
    w.args = nullptr;
    w.body = "note " + std::to_string(i);
    w.headers = {{"path", "models/n" + std::to_string(i) + ".md"}, {"options", R"({"baseDir":"AppLocalData"})"}};
    ASSERT_TRUE(call_raw("plugin:fs|write_text_file", std::move(w)).ok());
  }
  // Waiting for zero seconds only polls. The download must still be running, or the writes above
  // would not have overlapped with it.
  EXPECT_NE(running.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "the writes waited for the download to end";

  server.reset();  // the body ends short of its length: the download fails, no file stays
  // get() rethrows the handler's failure: only 5 of the 1000 announced bytes ever arrived.
  EXPECT_THROW(running.get(), ServiceError);
  EXPECT_FALSE(fs::exists(models / "big.zip"));
}

TEST_F(ServicesDownload, DestinationMustBeInScope) {
  ScriptedServer server([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "x")}; });
  const fs::path outside = tmp.path() / "elsewhere.zip";
  EXPECT_EQ(download(server.url("/x"), outside).error(), "forbidden path: " + outside.string());
  // The fixture's download scope does not admit ftp either, so this text shows that the scheme is
  // checked before the scope.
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
  // The first case names the other server directly, without a redirect; the next three reach for
  // it through the bucket. The last stays on the bucket and must succeed, so a scope check that
  // refused everything would not pass.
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
    // Every case starts without the file, so neither a leftover nor its absence can come from the
    // case before. Removing a path that does not exist is not an error.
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

// A download follows the same hops: no form of redirect writes another origin's answer.
TEST_F(ServicesDownload, NoRedirectFormLeavesTheScope) {
  ScriptedServer other = other_origin();
  ScriptedServer other_v6([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "v6 secret")}; },
                          true);
  const std::string away = other.url("/secret"), away_v6 = other_v6.url("/secret");
  ScriptedServer bucket([&](const std::string& head) { return hostile_redirect(head, away, away_v6); });
  const std::string origin = bucket.url("/");
  context.download_scope = [origin](std::string_view url) { return url.rfind(origin, 0) == 0; };
  context.http_scope = [](std::string_view, const std::vector<std::uint64_t>&) { return true; };
  const std::string refused = "url not allowed on the configured scope: ";
  // For a download any of these unfollowed statuses is a failure, so /300 is 0 here and its status
  // appears in the error text, whereas fetch returns it as an answer. A nonzero status only marks
  // success and is not compared.
  const std::vector<RedirectForm> forms = {
      {"/300", 0, "request failed with status code 300: moved"},
      {"/304", 0, "request failed with status code 304: "},
      {"/305", 0, "request failed with status code 305: moved"},
      {"/306", 0, "request failed with status code 306: moved"},
      {"/399", 0, "request failed with status code 399: moved"},
      {"/two-locations", 0, "failed to download <bucket>/two-locations: redirect with more than one Location"},
      {"/two-locations-inside-last", 0,
       "failed to download <bucket>/two-locations-inside-last: redirect with more than one Location"},
      {"/two-spaces", 0, refused + "<away>"},
      {"/continue-300", 0, "request failed with status code 300: moved"},
      {"/inside-then-300", 0, "request failed with status code 300: moved"},
      {"/v6-300", 0, "request failed with status code 300: moved"},
      {"/v6-302", 0, refused + "<v6>"},
      {"/loop", 0, "failed to download <bucket>/loop: Maximum (20) redirects followed"},
      {"/to-file-307", 200, "bucket file"},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.path);
    const fs::path file = models / "model.zip";
    auto out = download(bucket.url(form.path), file);
    // The expected text is completed in two steps: expand() fills in the two outside addresses,
    // then the bucket's own address replaces its 8-character mark.
    std::string want = expand(form.outcome, away, away_v6);
    if (auto at = want.find("<bucket>"); at != std::string::npos) want.replace(at, 8, bucket.url(""));
    if (form.status == 0) {
      EXPECT_EQ(out.error(), want);
      EXPECT_FALSE(fs::exists(file));
    } else {
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(read_file(file), want);
    }
    fs::remove(file);
  }
  EXPECT_TRUE(other.requests().empty()) << other.requests().at(0);
  EXPECT_TRUE(other_v6.requests().empty()) << other_v6.requests().at(0);
}

// A link swapped in for the destination after the check is not written through.
TEST_F(ServicesDownload, ADestinationSwappedForALinkIsNotWrittenThrough) {
  ScriptedServer server([](const std::string&) { return ScriptedAnswer{ScriptedServer::answer(200, "OK", "x")}; });
  const fs::path outside = tmp.path() / "elsewhere.zip";
  write_file(outside, "kept");
  const fs::path destination = models / "qwen.zip";
  bool swapped = false;
  // The destination does not exist when it is checked, and create_symlink fails if the name is
  // taken, so the hook has to run before the download creates anything there. Only its first run
  // makes the link.
  detail::before_open_for_tests = [&](const fs::path&) {
    if (std::exchange(swapped, true)) return;
    fs::create_symlink(outside, destination);
  };
  auto out = download(server.url("/qwen.zip"), destination);
  // The hook refers to locals of this test, so it is cleared before they go out of scope.
  detail::before_open_for_tests = nullptr;
  EXPECT_TRUE(swapped);
  // The error names the path the caller gave, not the target of the link.
  EXPECT_EQ(out.error(), "forbidden path: " + destination.string());
  EXPECT_EQ(read_file(outside), "kept");
}

}  // namespace
}  // namespace harkwell::services::testing

// The recordings' loopback server, spoken to over plain HTTP: byte ranges of a recording,
// and nothing for a request without the token, for another name, from another host, or for
// a file the folder or the scope does not hold; the server ends with its object.
#include "platform/desktop/media_server.h"
#include "tests/support/loopback_http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <atomic>
#include <future>
#include <sys/socket.h>
#include <unistd.h>

using harkwell::desktop::MediaServer;
namespace fs = std::filesystem;
using harkwell::test_support::closed_by_server;
using harkwell::test_support::connect_loopback;
using harkwell::test_support::exchange;
using harkwell::test_support::Http;
using harkwell::test_support::request;

namespace {

// Sixty-four lowercase letters are accepted as a recording's name, while the same length of
// capital 'A' is refused, so the case and the length both matter when this value is changed.
const std::string kSlug(64, 'a');
// Passed to file_of_request directly. A running server brings its own token, so tests that speak
// HTTP must take it from the address and cannot use this constant.
const std::string kToken(64, '7');

// A temporary tree for one test. Each test declares it before its server, so the server is
// destroyed first and the files are still there while it stops.
struct Folder {
  // The process id and the test's name keep concurrent runs apart. current_test_info() is null
  // outside a running test, so a Folder must be made inside a test body, not as a global.
  fs::path root = fs::temp_directory_path() / ("harkwell-media-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path recordings = root / "audio-recordings";
  Folder() {
    // A crashed run with the same process id may have left files; a leftover link or recording
    // would make later creation steps fail or change what is served.
    fs::remove_all(root);
    fs::create_directories(recordings);
  }
  ~Folder() { fs::remove_all(root); }
};

// The i / 251 term breaks the period of 256 that i * 7 alone would have: byte 0 is 0, while byte
// 256 is (1792 + 1) & 0xFF = 1. A range that starts at a wrong offset therefore shows up as
// different bytes, even when it is off by 256.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// The stream is a temporary, so it is flushed and closed before the function returns and a request
// made next sees all the bytes. An existing file is emptied first.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Everything an opened recording holds ("<none>" when it was not opened).
std::string read_all(const std::optional<harkwell::io::Fd>& file) {
  if (!file) return "<none>";
  std::string out;
  char buf[65536];
  // pread takes its offset from what has been gathered so far, so the descriptor's own position
  // plays no part. Both the end of the file and an error stop the loop; an error shows as a text
  // shorter than expected.
  for (ssize_t n; (n = ::pread(file->fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct Served {
  std::uint16_t port;
  std::string path, host;
};

// Asks for the address before the port, because the port stays 0 until a first address has been
// made.
Served serve(MediaServer& server, const fs::path& recording) {
  const std::string url = server.url_for(recording);
  const std::uint16_t port = server.port();
  return {port, url.substr(url.find('/', 7)), "Host: 127.0.0.1:" + std::to_string(port)};
}

}  // namespace

// Checks the mapping from request path to file on its own, with no server running and no folder
// made, so the answers here come from the text of the path.
TEST(MediaServer, ReadsTheRecordingFromTheRequestPathOnlyWithTheTokenAndASlugName) {
  const fs::path folder = "/data/audio-recordings";
  const std::pair<std::string, std::optional<fs::path>> cases[] = {
      {"/" + kToken + "/" + kSlug + ".wav", folder / (kSlug + ".wav")},
      {"/" + std::string(64, '8') + "/" + kSlug + ".wav", std::nullopt},  // another token
      {"/" + kToken.substr(1) + "/" + kSlug + ".wav", std::nullopt},      // a shorter one
      {"/" + kSlug + ".wav", std::nullopt},                                // none
      {"/" + kToken + "/mic-" + kSlug + ".wav", std::nullopt},            // a split recording
      {"/" + kToken + "/" + std::string(64, 'A') + ".wav", std::nullopt},  // not a slug
      {"/" + kToken + "/" + kSlug + ".WAV", std::nullopt},
      {"/" + kToken + "/../" + kSlug + ".wav", std::nullopt},
      {"/" + kToken + "/x/" + kSlug + ".wav", std::nullopt},
      {"/" + kToken + "/" + kSlug + ".wav/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(MediaServer::file_of_request(path, kToken, folder), expected) << path;
  EXPECT_EQ(MediaServer::file_of_request("//" + kSlug + ".wav", "", folder), std::nullopt);
}

TEST(MediaServer, ServesRangesOfTheRecordingAndNothingElse) {
  Folder f;
  const fs::path recording = f.recordings / (kSlug + ".wav");
  const std::string bytes = pattern(300'000);
  write(recording, bytes);
  write(f.recordings / ("mic-" + kSlug + ".wav"), "split");
  const std::string refused_slug(64, 'b');
  write(f.recordings / (refused_slug + ".wav"), "refused by the scope");
  const std::string linked_slug(64, 'c');
  write(f.root / "outside.wav", "outside");
  fs::create_symlink(f.root / "outside.wav", f.recordings / (linked_slug + ".wav"));

  // The scope refuses one name and admits the rest, including the linked one. The link must
  // therefore be turned away by the server's own folder check, not by this callback.
  MediaServer server(f.recordings, [&](const fs::path& p) { return p.filename().string() != refused_slug + ".wav"; });
  EXPECT_EQ(server.port(), 0);  // not before an address is asked for
  const std::string url = server.url_for(recording);
  std::smatch m;
  // regex_match must cover the whole address. Group 1 is the port, group 2 the path and group 3
  // the token nested in that path; the groups point into url, which has to stay alive and
  // unchanged while m is read.
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/([0-9a-f]{64})/)" + kSlug + R"(\.wav))")))
      << url;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  EXPECT_EQ(server.port(), port);
  const std::string path = m[2].str(), token = m[3].str();
  EXPECT_NE(token, kToken);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(read_all(server.open_recording(url)), bytes);
  // A "." component in the path must not produce a second address for the same recording, and
  // asking again must keep both port and token.
  EXPECT_EQ(server.url_for(f.recordings / "." / (kSlug + ".wav")), url);  // one server, one address

  // Both ends of a byte range are included, so 1000-1015 is 16 bytes, which is why the body is
  // compared with substr(1000, 16).
  Http part = request(port, "GET", path, {host, "Range: bytes=1000-1015"});
  EXPECT_EQ(part.status, 206);
  EXPECT_NE(part.head.find("Content-Range: bytes 1000-1015/300000"), std::string::npos) << part.head;
  EXPECT_EQ(part.body, bytes.substr(1000, 16));
  Http rest = request(port, "GET", path, {host, "Range: bytes=100000-"});  // answered whole, not cut
  EXPECT_EQ(rest.status, 206);
  EXPECT_NE(rest.head.find("Content-Range: bytes 100000-299999/300000"), std::string::npos) << rest.head;
  EXPECT_EQ(rest.body, bytes.substr(100000));
  Http whole = request(port, "GET", path, {host});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_NE(whole.head.find("Cache-Control: no-store"), std::string::npos);
  // The last byte of 300,000 is number 299,999, so a range starting at 300,000 is the first one
  // that cannot be satisfied.
  EXPECT_EQ(request(port, "GET", path, {host, "Range: bytes=300000-"}).status, 416);
  EXPECT_EQ(request(port, "HEAD", path, {host}).status, 200);

  const std::string other_token = "/" + std::string(64, '0') + "/" + kSlug + ".wav";
  // All these requests are sent while the array is being built, before the first check. The names
  // travel along so that a failure tells which request was let through.
  const std::pair<const char*, Http> refused[] = {
      {"another token", request(port, "GET", other_token, {host})},
      {"no token", request(port, "GET", "/" + kSlug + ".wav", {host})},
      {"a split recording", request(port, "GET", "/" + token + "/mic-" + kSlug + ".wav", {host})},
      {"a file the scope refuses", request(port, "GET", "/" + token + "/" + refused_slug + ".wav", {host})},
      {"a link out of the folder", request(port, "GET", "/" + token + "/" + linked_slug + ".wav", {host})},
      {"a missing recording", request(port, "GET", "/" + token + "/" + std::string(64, 'd') + ".wav", {host})},
      {"another host name", request(port, "GET", path, {"Host: rebound.example:" + std::to_string(port)})},
      {"no host", request(port, "GET", path, {})},
      {"a write", request(port, "PUT", path, {host})},
  };
  for (const auto& [what, answer] : refused) {
    // Any 4xx status is accepted here; the test of refusals further down pins several exact codes.
    // The body is searched as well, since the linked file holds the word "outside".
    EXPECT_TRUE(answer.status >= 400 && answer.status < 500) << what << ": " << answer.status;
    EXPECT_EQ(answer.body.find("outside"), std::string::npos) << what;
  }

  // Addresses are made only for recordings the folder and the scope hold.
  for (const fs::path& p : {f.recordings / ("mic-" + kSlug + ".wav"), f.root / "outside.wav",
                            f.recordings / (refused_slug + ".wav"), f.recordings / (linked_slug + ".wav")}) {
    // An address is refused with an exception, whereas open_recording below answers an unusable
    // address with an empty result. Callers have to handle the two differently.
    EXPECT_THROW(server.url_for(p), std::runtime_error) << p;
  }
  EXPECT_FALSE(server.open_recording("http://127.0.0.1:" + std::to_string(port) + other_token));
  // One extra character after ".wav" is enough for refusal: the address has to match to its end,
  // not just begin properly.
  EXPECT_FALSE(server.open_recording(url + "x"));
  // url_for does not require the file to exist, so it gives an address here, and the missing file
  // comes to light when it is opened.
  EXPECT_FALSE(server.open_recording(server.url_for(f.recordings / (std::string(64, 'e') + ".wav"))));  // missing
}

TEST(MediaServer, GivesAnAddressForARecordingNotWrittenYetAndClosesWithItsObject) {
  Folder f;
  // Declared outside the block so that the port is still known once the server is gone.
  std::uint16_t port = 0;
  {
    MediaServer server(f.recordings, [](const fs::path&) { return true; });
    const std::string url = server.url_for(f.recordings / (kSlug + ".wav"));
    port = server.port();
    const std::string path = url.substr(url.find('/', 7));
    EXPECT_EQ(request(port, "GET", path, {"Host: 127.0.0.1:" + std::to_string(port)}).status, 404);
    write(f.recordings / (kSlug + ".wav"), "RIFF");
    // The address from before the write now gives the content, so the earlier 404 is not
    // remembered and the file is looked up anew for a request.
    EXPECT_EQ(request(port, "GET", path, {"Host: 127.0.0.1:" + std::to_string(port)}).body, "RIFF");
  }
  // The destructor has to have closed the listening socket by the time it returns; otherwise this
  // connection would still be taken up.
  EXPECT_EQ(connect_loopback(port), -1);
}

TEST(MediaServer, SendsALongRecordingWholeInPiecesAndOutlivesClientsThatLeaveMidway) {
  Folder f;
  const fs::path recording = f.recordings / (kSlug + ".wav");
  const std::string bytes = pattern(3'500'000);  // beyond what goes at once
  write(recording, bytes);
  MediaServer server(f.recordings, [](const fs::path&) { return true; });
  const std::string url = server.url_for(recording);
  const std::uint16_t port = server.port();
  const std::string path = url.substr(url.find('/', 7));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);

  // Clients that leave with most of the body unsent, one at once and one after a piece.
  for (std::size_t read_first : {std::size_t{0}, std::size_t{1'200'000}}) {
    const int fd = connect_loopback(port, 5);
    ASSERT_GE(fd, 0);
    const std::string ask = "GET " + path + " HTTP/1.1\r\n" + host + "\r\nRange: bytes=10-\r\n\r\n";
    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    char buf[65536];
    // The count is tested before recv is called, so a client that wants nothing does not block.
    // Received bytes include the answer's head, and the last piece may take the count past
    // read_first.
    for (ssize_t n; got < read_first && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
    EXPECT_GE(got, read_first);
    ::close(fd);
  }

  Http whole = request(port, "GET", path, {host});
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.head.find("Content-Length: 3500000"), std::string::npos) << whole.head;
  // Compared inside EXPECT_TRUE with the size as the message, since EXPECT_EQ would print
  // megabytes of binary on failure.
  EXPECT_TRUE(whole.body == bytes) << whole.body.size();
  // From byte 1,500,001 to the end of 3,500,000 bytes leaves 1,999,999, the length expected below.
  // The odd start keeps the range off any round piece boundary.
  Http rest = request(port, "GET", path, {host, "Range: bytes=1500001-"});
  EXPECT_EQ(rest.status, 206);
  EXPECT_NE(rest.head.find("Content-Length: 1999999"), std::string::npos) << rest.head;
  EXPECT_TRUE(rest.body == bytes.substr(1'500'001)) << rest.body.size();
  // HEAD has to tell the length a GET would have while sending no body.
  Http head = request(port, "HEAD", path, {host});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: 3500000"), std::string::npos) << head.head;
  EXPECT_TRUE(head.body.empty());
}

// A link to an outside file, renamed onto a recording's name again and again while clients
// read it: every answer is the recording or "not found", never a byte of the outside file.
TEST(MediaServer, ALinkRenamedOntoARecordingWhileItIsReadIsNeverFollowed) {
  Folder f;
  const fs::path recording = f.recordings / (kSlug + ".wav");
  // The two contents share no letter and differ in length, so a single 'O' in an answer proves
  // that the outside file was read.
  const std::string inside(4096, 'i'), outside(5000, 'O');
  write(f.root / "outside.wav", outside);
  write(f.root / "inside.wav", inside);
  write(recording, inside);
  MediaServer server(f.recordings, [](const fs::path&) { return true; });
  const Served s = serve(server, recording);

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    // The spare name lies in the same folder, so rename stays within one file system and replaces
    // the recording in one step. The name is at no moment absent, and a 404 thus comes from
    // meeting the link.
    const fs::path spare = f.recordings / "swap.tmp";
    while (!done) {
      fs::create_symlink(f.root / "outside.wav", spare);
      fs::rename(spare, recording);
      // A hard link brings the complete file back without rewriting it, so no reader can meet a
      // half-written recording. The alternation matters: renaming one hard link onto another of
      // the same file does nothing and leaves the spare in place, and the next create_symlink
      // would then throw.
      fs::create_hard_link(f.root / "inside.wav", spare);
      fs::rename(spare, recording);
    }
  });
  constexpr int kClients = 4, kRequests = 2500;
  std::atomic<int> served{0}, outside_served{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        const Http r = request(s.port, "GET", s.path, {s.host});
        // Counted apart from the status, so an outside byte is noticed in an error answer too. A
        // 200 with a wrong or shortened body falls to the "other" counter below.
        if (r.body.find('O') != std::string::npos) ++outside_served;
        if (r.status == 200 && r.body == inside) ++served;
        else if (r.status != 404) ++other;
      }
    });
  }
  // The clients are joined before done is set, so the swapping goes on through all 4 * 2,500 =
  // 10,000 requests.
  for (auto& t : clients) t.join();
  done = true;
  swapper.join();
  EXPECT_EQ(outside_served, 0);
  EXPECT_EQ(other, 0);
  EXPECT_GT(served, 0);  // the recording itself was read meanwhile
}

// The descriptor the peaks are read through is opened the same way.
TEST(MediaServer, OpensARecordingOnlyAsARegularFileNotThroughALinkNorAFifo) {
  Folder f;
  MediaServer server(f.recordings, [](const fs::path&) { return true; });
  const std::string plain(64, '1'), fifo(64, '2'), link(64, '3');
  write(f.recordings / (plain + ".wav"), "RIFF");
  // Opening a FIFO for reading normally waits until some process opens it for writing, so a plain
  // open in the server would hang on this name.
  ASSERT_EQ(::mkfifo((f.recordings / (fifo + ".wav")).c_str(), 0600), 0);
  write(f.root / "outside.wav", "outside");
  fs::create_symlink(f.root / "outside.wav", f.recordings / (link + ".wav"));
  // A directory can be opened for reading as well, so its name alone must not be enough to pass it
  // off as a recording.
  fs::create_directory(f.recordings / (std::string(64, '4') + ".wav"));
  const std::pair<std::string, std::string> cases[] = {
      {plain, "RIFF"}, {fifo, "<none>"}, {link, "<none>"}, {std::string(64, '4'), "<none>"}};
  // The address of a name as a request would carry it (no address is made for a link).
  const std::string base = server.url_for(f.recordings / (plain + ".wav"));
  // Cuts 68 characters, the 64 of the slug and the 4 of ".wav", which leaves the host, port and
  // token to put another name behind.
  auto url_of = [&](const std::string& slug) { return base.substr(0, base.size() - 68) + slug + ".wav"; };
  for (const auto& [slug, expected] : cases) {
    SCOPED_TRACE(slug);
    // A FIFO must not hold the caller: a reader waiting on it is let go by a writer.
    auto opened = std::async(std::launch::async, [&] { return read_all(server.open_recording(url_of(slug))); });
    // After a timeout the FIFO is opened for writing and closed, which frees the waiting reader.
    // Without that, get() and the future's destructor would block and the test would hang in place
    // of failing.
    if (opened.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the open waits on the FIFO";
      ::close(::open((f.recordings / (fifo + ".wav")).c_str(), O_WRONLY));
    }
    EXPECT_EQ(opened.get(), expected);
    const std::string url = url_of(slug);
    const Http r = request(server.port(), "GET", url.substr(url.find('/', 7)),
                           {"Host: 127.0.0.1:" + std::to_string(server.port())});
    // The same file kinds must be refused over HTTP, so a name that could not be opened has to
    // give 404 there.
    EXPECT_EQ(r.status, expected == "<none>" ? 404 : 200);
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
  }
}

// Requests are judged on their head: refused ones are answered before any body is sent,
// and each connection is closed after its one answer.
TEST(MediaServer, RefusesOnTheHeadAndTakesNoBody) {
  Folder f;
  const fs::path recording = f.recordings / (kSlug + ".wav");
  write(recording, "0123456789");
  const std::string empty_slug(64, 'e');
  write(f.recordings / (empty_slug + ".wav"), "");
  MediaServer server(f.recordings, [](const fs::path&) { return true; });
  const Served s = serve(server, recording);
  const std::string empty_path = serve(server, f.recordings / (empty_slug + ".wav")).path;
  const std::string token_part = s.path.substr(0, s.path.rfind('/') + 1);
  const std::string host = s.host + "\r\n";
  // Announces a body that is not sent. A server that waited for it before judging the request
  // would leave the client without an answer.
  const std::string huge = "Content-Length: 300000000\r\n";  // never sent
  struct Case {
    const char* name;
    std::string text;  // the whole request as sent
    int status;
    std::string body;  // "*": not checked
  };
  // The expected codes also fix the order of the checks. A POST gives 405 although its token is
  // wrong; a wrong token gives 404 and a wrong host 403 although a body is announced; 413 appears
  // once method, host and path are right. A range with If-Range is answered whole, with 200. On an
  // empty file the suffix "-10" gives 200 with nothing, while "0-" gives 416.
  const Case cases[] = {
      {"a body without the token", "POST /" + std::string(64, '0') + "/x.wav HTTP/1.1\r\n" + host + huge + "\r\n", 405,
       "only GET and HEAD"},
      {"a GET with a body and another token", "GET /" + std::string(64, '0') + "/" + kSlug + ".wav HTTP/1.1\r\n" + host +
                                                   huge + "\r\n", 404, "not found"},
      {"a GET with a body", "GET " + s.path + " HTTP/1.1\r\n" + host + huge + "\r\n", 413, "no body is taken"},
      {"a chunked GET", "GET " + s.path + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", 413,
       "no body is taken"},
      {"a body to another host", "GET " + s.path + " HTTP/1.1\r\nHost: evil.example\r\n" + huge + "\r\n", 403,
       "forbidden"},
      {"two Host fields, the wrong one first",
       "GET " + s.path + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(s.port) + "\r\n" + host + "\r\n", 400, "*"},
      {"two Host fields, the right one first",
       "GET " + s.path + " HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400, "*"},
      {"an absolute target naming another host",
       "GET http://evil.example:" + std::to_string(s.port) + s.path + " HTTP/1.1\r\n" + host + "\r\n", 400, "*"},
      {"an absolute target naming this host", "GET http://127.0.0.1:" + std::to_string(s.port) + s.path +
                                                   " HTTP/1.1\r\n" + host + "\r\n", 200, "0123456789"},
      {"a range", "GET " + s.path + " HTTP/1.1\r\n" + host + "Range: bytes=2-4\r\n\r\n", 206, "234"},
      {"a range under If-Range", "GET " + s.path + " HTTP/1.1\r\n" + host +
                                     "Range: bytes=2-4\r\nIf-Range: \"v1\"\r\n\r\n", 200, "0123456789"},
      {"a range under a dated If-Range", "GET " + s.path + " HTTP/1.1\r\n" + host +
                                              "Range: bytes=2-4\r\nIf-Range: Wed, 21 Oct 2015 07:28:00 GMT\r\n\r\n",
       200, "0123456789"},
      {"a suffix of an empty file", "GET " + empty_path + " HTTP/1.1\r\n" + host + "Range: bytes=-10\r\n\r\n", 200, ""},
      {"a start past an empty file", "GET " + empty_path + " HTTP/1.1\r\n" + host + "Range: bytes=0-\r\n\r\n", 416, "*"},
      {"a keep-alive request", "GET " + s.path + " HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n\r\n", 200,
       "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Http r = exchange(s.port, c.text);  // read until the server closes
    EXPECT_EQ(r.status, c.status) << r.head;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    // Holds for errors, for partial answers and for the request that asks for keep-alive. exchange
    // reads until the connection closes, so a connection left open would hold it up.
    EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << r.head;
  }
}

// A connection whose request is not in by the deadline is closed, idle or half sent; an
// answer that takes longer than that to send goes out whole.
TEST(MediaServer, ClosesIdleAndHalfSentConnections) {
  Folder f;
  const fs::path recording = f.recordings / (kSlug + ".wav");
  const std::string bytes = pattern(3'500'000);  // paced: longer to send than the deadline
  write(recording, bytes);
  // The third argument is the deadline for a request to arrive, set short here so that the waiting
  // cases end soon.
  MediaServer server(f.recordings, [](const fs::path&) { return true; }, std::chrono::milliseconds(300));
  const Served s = serve(server, recording);
  // Three stages of an unfinished request: nothing sent, a line cut off, and complete header lines
  // without the blank line that ends the head.
  const std::pair<const char*, std::string> waiting[] = {
      {"idle", ""},
      {"half a request line", "GET " + s.path},
      {"a head without its end", "GET " + s.path + " HTTP/1.1\r\n" + s.host + "\r\n"},
  };
  for (const auto& [what, text] : waiting) EXPECT_TRUE(closed_by_server(s.port, text)) << what;
  const Http whole = request(s.port, "GET", s.path, {s.host});
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes) << whole.body.size();
}

// A recording shortened while a long range of it is on its way (made again under its name,
// or cut by another process): that answer ends early with the bytes it had, and the server
// answers the next request.
TEST(MediaServer, ARecordingShortenedWhileItIsSentEndsThatAnswerAndTheServerGoesOn) {
  const std::string bytes = pattern(12'000'000);  // far more than the socket holds unread
  const std::pair<const char*, std::size_t> cases[] = {{"emptied", 0}, {"cut midway", 1'500'000}};
  for (const auto& [what, kept] : cases) {
    SCOPED_TRACE(what);
    Folder f;
    const fs::path recording = f.recordings / (kSlug + ".wav");
    write(recording, bytes);
    MediaServer server(f.recordings, [](const fs::path&) { return true; });
    const Served s = serve(server, recording);

    const int fd = connect_loopback(s.port, 60);
    ASSERT_GE(fd, 0);
    const std::string ask = "GET " + s.path + " HTTP/1.1\r\n" + s.host + "\r\nRange: bytes=10-\r\n\r\n";
    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[65536];
    // The head is out: the recording is open and its length told.
    for (char c; reply.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1;) reply += c;
    // Shortens the file in place, so the descriptor the server already holds sees the new length;
    // a new file renamed over it would leave the old content readable.
    ASSERT_EQ(::truncate(recording.c_str(), static_cast<off_t>(kept)), 0);
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    const Http cut = harkwell::test_support::parse_http(reply);
    EXPECT_EQ(cut.status, 206);
    // The head was sent before the cut, so it still tells 12,000,000 - 10 = 11,999,990. A client
    // learns of the early end from the body being shorter than that.
    EXPECT_NE(cut.head.find("Content-Length: 11999990"), std::string::npos) << cut.head;
    EXPECT_LT(cut.body.size(), bytes.size() - 10);
    // What did arrive must be the true start of the range, not filler bytes added to reach the
    // promised length.
    EXPECT_TRUE(bytes.compare(10, cut.body.size(), cut.body) == 0) << cut.body.size();

    const Http next = request(s.port, "GET", s.path, {s.host});
    EXPECT_EQ(next.status, 200);
    // A new request goes by the present length: an empty body with 200 in the first case, the
    // first 1,500,000 bytes in the second.
    EXPECT_TRUE(next.body == bytes.substr(0, kept)) << next.body.size();
  }
}

// The recordings' loopback server, spoken to over plain HTTP: byte ranges of a recording,
// and nothing for a request without the token, for another name, from another host, or for
// a file the folder or the scope does not hold; the server ends with its object.
#include "platform/desktop/media_server.h"
#include "tests/support/loopback_http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

using harkwell::desktop::MediaServer;
namespace fs = std::filesystem;
using harkwell::test_support::connect_loopback;
using harkwell::test_support::Http;
using harkwell::test_support::request;

namespace {

const std::string kSlug(64, 'a');
const std::string kToken(64, '7');

struct Folder {
  fs::path root = fs::temp_directory_path() / ("harkwell-media-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path recordings = root / "audio-recordings";
  Folder() {
    fs::remove_all(root);
    fs::create_directories(recordings);
  }
  ~Folder() { fs::remove_all(root); }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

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

  MediaServer server(f.recordings, [&](const fs::path& p) { return p.filename().string() != refused_slug + ".wav"; });
  EXPECT_EQ(server.port(), 0);  // not before an address is asked for
  const std::string url = server.url_for(recording);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)(/([0-9a-f]{64})/)" + kSlug + R"(\.wav))")))
      << url;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  EXPECT_EQ(server.port(), port);
  const std::string path = m[2].str(), token = m[3].str();
  EXPECT_NE(token, kToken);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(server.file_for(url), fs::canonical(recording));
  EXPECT_EQ(server.url_for(f.recordings / "." / (kSlug + ".wav")), url);  // one server, one address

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
  EXPECT_EQ(request(port, "GET", path, {host, "Range: bytes=300000-"}).status, 416);
  EXPECT_EQ(request(port, "HEAD", path, {host}).status, 200);

  const std::string other_token = "/" + std::string(64, '0') + "/" + kSlug + ".wav";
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
    EXPECT_TRUE(answer.status >= 400 && answer.status < 500) << what << ": " << answer.status;
    EXPECT_EQ(answer.body.find("outside"), std::string::npos) << what;
  }

  // Addresses are made only for recordings the folder and the scope hold.
  for (const fs::path& p : {f.recordings / ("mic-" + kSlug + ".wav"), f.root / "outside.wav",
                            f.recordings / (refused_slug + ".wav"), f.recordings / (linked_slug + ".wav")}) {
    EXPECT_THROW(server.url_for(p), std::runtime_error) << p;
  }
  EXPECT_EQ(server.file_for("http://127.0.0.1:" + std::to_string(port) + other_token), std::nullopt);
  EXPECT_EQ(server.file_for(url + "x"), std::nullopt);
}

TEST(MediaServer, GivesAnAddressForARecordingNotWrittenYetAndClosesWithItsObject) {
  Folder f;
  std::uint16_t port = 0;
  {
    MediaServer server(f.recordings, [](const fs::path&) { return true; });
    const std::string url = server.url_for(f.recordings / (kSlug + ".wav"));
    port = server.port();
    const std::string path = url.substr(url.find('/', 7));
    EXPECT_EQ(request(port, "GET", path, {"Host: 127.0.0.1:" + std::to_string(port)}).status, 404);
    write(f.recordings / (kSlug + ".wav"), "RIFF");
    EXPECT_EQ(request(port, "GET", path, {"Host: 127.0.0.1:" + std::to_string(port)}).body, "RIFF");
  }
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
    for (ssize_t n; got < read_first && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<std::size_t>(n);
    EXPECT_GE(got, read_first);
    ::close(fd);
  }

  Http whole = request(port, "GET", path, {host});
  EXPECT_EQ(whole.status, 200);
  EXPECT_NE(whole.head.find("Content-Length: 3500000"), std::string::npos) << whole.head;
  EXPECT_TRUE(whole.body == bytes) << whole.body.size();
  Http rest = request(port, "GET", path, {host, "Range: bytes=1500001-"});
  EXPECT_EQ(rest.status, 206);
  EXPECT_NE(rest.head.find("Content-Length: 1999999"), std::string::npos) << rest.head;
  EXPECT_TRUE(rest.body == bytes.substr(1'500'001)) << rest.body.size();
  Http head = request(port, "HEAD", path, {host});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: 3500000"), std::string::npos) << head.head;
  EXPECT_TRUE(head.body.empty());
}

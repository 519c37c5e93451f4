// Hostile calls over HTTP to the real devhost (a child process in a scratch home): calls with
// and without the token, foreign hosts and origins, junk and cut-off requests, event streams
// past their cap, connections held until the devhost has no descriptor left. Counts hangs and
// requests left without an answer, and follows the devhost's memory and descriptors. HARKWELL_FUZZ_CALLS sets the number of calls (default: the short
// form); in the long form (1,000,000 calls) its memory must stay flat after the warm-up.
#include "platform/desktop/devhost.h"
#include "tests/fuzz/success_sequences.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace harkwell {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShortForm = 12000;
constexpr std::size_t kLongForm = 1000000;
constexpr int kHangSeconds = 20;
// A valid sequence of the data-heavy commands runs after every so many hostile calls.
constexpr std::size_t kSequenceEvery = 400;

std::size_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

int connect_to(std::uint16_t port) { return test_support::connect_loopback(port, kHangSeconds); }

enum class Outcome { answered, closed, hung };

// Sends bytes; with `wait`, reads until the devhost closes the connection. The status of
// the answer, 0 when none came.
Outcome exchange(std::uint16_t port, const std::string& bytes, bool wait, int& status, std::string* reply = nullptr) {
  status = 0;
  const int fd = connect_to(port);
  if (fd < 0) return Outcome::hung;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  Outcome outcome = Outcome::closed;
  if (wait) {
    std::string got;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) outcome = Outcome::hung;
      break;
    }
    if (got.rfind("HTTP/1.1 ", 0) == 0 && got.size() >= 12) {
      status = std::atoi(got.substr(9, 3).c_str());
      if (outcome != Outcome::hung) outcome = Outcome::answered;
    }
    if (reply) *reply = std::move(got);
  }
  ::close(fd);
  return outcome;
}

// One call of the page's own, with the token; the answer's body and whether it is a success.
fuzz::Answer page_call(std::uint16_t port, const std::string& token, const std::string& command,
                       const nlohmann::json& args) {
  const std::string body = args.dump();
  const std::string request = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Desktop-Token: " + token +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = test_support::connect_loopback(port, 120);  // a transcription takes a while
  if (fd < 0) return {false, "no connection"};
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t end = got.find("\r\n\r\n");
  if (got.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return {false, "no answer: " + got.substr(0, 200)};
  return {got.compare(9, 3, "200") == 0, got.substr(end + 4)};
}

class Calls {
 public:
  Calls(std::uint16_t port, std::string token, std::uint64_t seed)
      : port_(port), host_("127.0.0.1:" + std::to_string(port)), token_(std::move(token)), rng_(seed) {}

  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_)];
  }

  std::string text() {
    static const std::vector<std::string> texts = {"", "a", "../../etc/passwd", "/etc/shadow", "\\u0000", "%00",
                                                   std::string(3000, 'x'), "\xff\xfe", "{}", "[[[[", "C:\\x"};
    return pick(texts);
  }

  // What a request should get: an answer; whatever comes before the devhost closes (junk);
  // nothing to wait for (the client leaves, or the connection stays open by design).
  enum class Expect { answer, any, leave };

  std::pair<std::string, Expect> next() {
    static const std::vector<std::string> commands = {
        "plugin:fs|exists", "plugin:fs|read_text_file", "plugin:fs|stat", "plugin:fs|read_dir",
        "plugin:path|resolve_directory", "plugin:path|join", "plugin:os|platform", "plugin:http|fetch",
        "plugin:event|emit", "plugin:nope|x", "unknown_command", "plugin:app|version", "get_recording_url",
        "get_recording_peaks", "llm_count_tokens"};
    const bool keep_alive = chance(80);  // as browsers ask
    auto head = [&](const std::string& method, const std::string& path, const std::vector<std::string>& fields,
                    const std::string& body) {
      std::string h = method + " " + path + " HTTP/1.1\r\n";
      for (const auto& f : fields) h += f + "\r\n";
      if (!keep_alive) h += "Connection: close\r\n";
      h += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      return h;
    };
    const std::string host = "Host: " + host_, token = "X-Desktop-Token: " + token_;
    const int kind = std::uniform_int_distribution<int>(0, 99)(rng_);
    if (kind < 55) {  // a call with the token
      const std::string body = chance(80) ? R"({"path":")" + std::string(chance(50) ? "/tmp/" : "") + "x" +
                                                std::to_string(rng_() % 100) + R"(","url":"http://127.0.0.1:1/","options":{},"filepath":"/tmp/x.wav",)"
                                                R"("src":"http://127.0.0.1:1/t/x.wav","texts":["a","\u0000"]})"
                                          : text();
      return {head("POST", "/ipc/" + pick(commands), {host, token, "Content-Type: application/json"}, body), Expect::answer};
    }
    if (kind < 65) return {head("POST", "/ipc/plugin:fs|exists", {host, "Content-Type: application/json"}, "{}"), Expect::answer};
    if (kind < 70) return {head("POST", "/ipc/plugin:fs|exists", {"Host: evil.example:80", token}, "{}"), Expect::answer};
    if (kind < 75) {
      return {head("POST", "/ipc/plugin:fs|exists", {host, token, "Origin: http://evil.example"}, "{}"), Expect::answer};
    }
    if (kind < 78) return {head("GET", "/__devhost/calls", {host, token}, ""), Expect::answer};
    if (kind < 83) return {head("GET", "/asset/" + std::string(chance(50) ? "%2Fetc%2Fpasswd" : "x"), {host, token}, ""), Expect::answer};
    if (kind < 87) return {head("GET", "/events?page=f", {host, chance(50) ? token : "X-Other: 1", "Upgrade: websocket",
                                                           "Connection: Upgrade",
                                                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                                                           "Sec-WebSocket-Version: 13"}, ""),
                           Expect::leave};
    if (kind < 91) return {"\x16\x03\x01\x02\x00junk" + text() + "\r\n\r\n", Expect::any};  // not HTTP at all
    if (kind < 95) return {"POST /ipc/plugin:fs|exists HTTP/1.1\r\n" + host + "\r\nContent-Length: 100\r\n\r\n{", Expect::leave};
    if (kind < 97) return {"", Expect::leave};  // connect, then leave
    return {head("GET", "/?token=" + text(), {host}, ""), Expect::answer};
  }

 private:
  std::uint16_t port_;
  std::string host_;
  std::string token_;
  std::mt19937_64 rng_;
};

// Opens event streams up to the cap and past it: the extra ones are refused with the text.
std::size_t stream_refusals(std::uint16_t port, const std::string& token, std::vector<int>& open) {
  std::size_t refused = 0;
  for (std::size_t i = 0; i < desktop::kMaxDevhostEventStreams + 4; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) continue;
    const std::string h = "GET /events?page=burst" + std::to_string(i) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port) + "\r\nX-Desktop-Token: " + token +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                          "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) reply += c;
    if (reply.rfind("HTTP/1.1 429", 0) == 0) {
      ++refused;
      ::close(fd);
    } else {
      open.push_back(fd);
    }
  }
  return refused;
}

// The devhost in the scratch home, its standard error in devhost.err; with max_descriptors,
// under that limit. Its port, 0 when it did not start.
std::uint16_t start_devhost(const test_support::ScratchHome& home, const std::string& token,
                            test_support::Process& devhost, int max_descriptors = 0) {
  const char* build = std::getenv("HARKWELL_BUILD_DIR");
  if (!build) return 0;
  test_support::SpawnOptions options;
  options.capture_output = true;
  options.stderr_file = home / "devhost.err";
  auto env = home.env();
  env.push_back("PATH=" + (home / "bin").string());  // no launcher programs to reach
  const std::string program = (fs::path(build) / "harkwell-devhost").string();
  devhost = max_descriptors > 0
                ? test_support::spawn({"/bin/sh", "-c", "ulimit -n " + std::to_string(max_descriptors) +
                                                            " && exec \"$0\" --token \"$1\"",
                                       program, token},
                                      env, options)
                : test_support::spawn({program, "--token", token}, env, options);
  if (devhost.pid <= 0) return 0;
  std::string buffer, line;
  std::uint16_t port = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (port == 0 && test_support::read_line(devhost, buffer, line, until)) {
    if (auto at = line.find("http://127.0.0.1:"); at != std::string::npos) {
      port = static_cast<std::uint16_t>(std::atoi(line.c_str() + at + 17));
    }
  }
  return port;
}

TEST(HostileHttpCalls, NoHangUnansweredCallOrGrowth) {
  test_support::ScratchHome home("harkwell-fuzz-http");
  const std::string token = "fuzz-token-" + std::to_string(std::random_device{}());
  test_support::Process devhost;
  const std::uint16_t port = start_devhost(home, token, devhost);
  ASSERT_NE(port, 0) << "the devhost did not start";
  // The valid sequences' models, meeting and archive in the devhost's local-data folder.
  const fs::path local_data = home / "data" / "com.olvenmark.harkwell";
  fuzz::SuccessSequences sequences(local_data / "fuzz-inputs", local_data / "fuzz-success");
  if (auto missing = sequences.set_up()) FAIL() << *missing;
  // Its progress lines (the valid sequences print many) are read and dropped: a full pipe would
  // stop the devhost at its next line.
  std::thread drain([fd = devhost.out] {
    char buf[8192];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  const fuzz::Caller call_page = [&](const std::string& command, const nlohmann::json& args) {
    return page_call(port, token, command, args);
  };
  std::size_t sequences_run = 0, failed_sequences = 0;
  std::vector<std::string> failed_samples;

  const char* env_calls = std::getenv("HARKWELL_FUZZ_CALLS");
  const std::size_t total = env_calls ? std::strtoull(env_calls, nullptr, 10) : kShortForm;
  const char* env_seed = std::getenv("HARKWELL_FUZZ_SEED");
  const std::uint64_t seed = env_seed ? std::strtoull(env_seed, nullptr, 10) : 20261216;
  const bool long_form = total >= kLongForm;
  const std::size_t step = long_form ? 100000 : std::max<std::size_t>(total / 4, 1);
  // Allocators and caches settle first; the long form measures from its first step on.
  const std::size_t warm_up = long_form ? step : std::min<std::size_t>(total, 2000);
  Calls calls(port, token, seed);
  std::size_t hangs = 0, unanswered = 0, answered = 0, refused_streams = 0;
  std::size_t warm_rss = 0, warm_fds = 0, last_rss = 0, last_fds = 0, max_fd_growth = 0;
  const auto start = std::chrono::steady_clock::now();
  std::printf("fuzz over HTTP: %zu calls, seed %llu\n", total, static_cast<unsigned long long>(seed));

  for (std::size_t i = 0; i < total; ++i) {
    if (i == total / 2) {
      std::vector<int> open;
      refused_streams = stream_refusals(port, token, open);
      for (int fd : open) ::close(fd);
    }
    auto [bytes, expect] = calls.next();
    const bool expects_answer = expect == Calls::Expect::answer;
    int status = 0;
    const Outcome outcome = exchange(port, bytes, expect != Calls::Expect::leave, status);
    if (outcome == Outcome::hung) {
      ++hangs;
      std::printf("fuzz over HTTP: call %zu hangs\n", i);
    } else if (expects_answer && outcome != Outcome::answered) {
      ++unanswered;
    } else if (status != 0) {
      ++answered;
    }
    if ((i + 1) % kSequenceEvery == 0) {
      if (auto failed = sequences.run(sequences_run++, call_page)) {
        ++failed_sequences;
        if (failed_samples.size() < 10) failed_samples.push_back(*failed);
      }
    }
    if (i + 1 == warm_up) {
      warm_rss = last_rss = resident_kib(devhost.pid);
      warm_fds = last_fds = open_descriptors(devhost.pid);
    }
    if ((i + 1) % step == 0 || i + 1 == total) {
      const std::size_t rss = resident_kib(devhost.pid), fds = open_descriptors(devhost.pid);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("fuzz over HTTP: %zu calls, %.1f s, hangs %zu, unanswered %zu, sequences %zu (%zu failed), "
                  "RSS %zu KiB (%+lld since last), descriptors %zu (%+lld)\n",
                  i + 1, secs, hangs, unanswered, sequences_run, failed_sequences, rss, static_cast<long long>(rss) - static_cast<long long>(last_rss),
                  fds, static_cast<long long>(fds) - static_cast<long long>(last_fds));
      std::fflush(stdout);
      last_rss = rss;
      last_fds = fds;
      if (fds > warm_fds) max_fd_growth = std::max(max_fd_growth, fds - warm_fds);
    }
  }
  const std::size_t end_rss = resident_kib(devhost.pid), end_fds = open_descriptors(devhost.pid);
  std::printf("fuzz over HTTP: done: %zu calls, %zu answered, %zu hangs, %zu unanswered, %zu event streams refused, "
              "RSS %zu -> %zu KiB, descriptors %zu -> %zu\n",
              total, answered, hangs, unanswered, refused_streams, warm_rss, end_rss, warm_fds, end_fds);
  for (const auto& s : failed_samples) std::printf("fuzz over HTTP: failed sequence: %s\n", s.c_str());
  std::string kinds;
  for (const auto& [kind, n] : sequences.succeeded()) kinds += " " + kind + " " + std::to_string(n) + ",";
  std::printf("fuzz over HTTP: %zu valid sequences, %zu failed; succeeded:%s\n", sequences_run, failed_sequences,
              kinds.c_str());
  ::kill(devhost.pid, SIGTERM);
  drain.join();  // the devhost's end closes its output
  EXPECT_EQ(test_support::wait_exit(devhost), 0);

  EXPECT_EQ(hangs, 0u);
  EXPECT_EQ(unanswered, 0u);
  EXPECT_GE(refused_streams, 4u);
  EXPECT_EQ(failed_sequences, 0u) << ::testing::PrintToString(failed_samples);
  EXPECT_EQ(sequences.succeeded().size(), fuzz::SuccessSequences::kKinds) << "every kind of sequence ran";
  EXPECT_LT(max_fd_growth, 20u);
  // 0.33 KiB kept per connection would be 300 MiB here.
  if (long_form) {
    EXPECT_LT(end_rss, warm_rss + 8 * 1024) << "memory grows with the calls";
  }
}

std::size_t lines_with(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// Another local process holds connections until the devhost has no descriptor left, and more
// wait in the queue: the devhost pauses accepting rather than retrying at once (one line for
// the episode, next to no processor time), and accepts again once the connections are gone.
TEST(HostileHttpCalls, OutOfDescriptorsPausesAcceptingAndAcceptsAgainLater) {
  constexpr int kLimit = 128;
  test_support::ScratchHome home("harkwell-fuzz-fds");
  test_support::Process devhost;
  const std::uint16_t port = start_devhost(home, "t", devhost, kLimit);
  ASSERT_NE(port, 0) << "the devhost did not start";
  std::thread drain([fd = devhost.out] {
    char buf[8192];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  const auto full = [&] { return open_descriptors(devhost.pid) >= static_cast<std::size_t>(kLimit); };
  std::vector<int> held;
  // One at a time, each accepted before the next: a descriptor each.
  while (!full() && held.size() < 2 * kLimit) {
    const std::size_t before = open_descriptors(devhost.pid);
    held.push_back(test_support::start_connection(port));
    test_support::eventually([&] { return open_descriptors(devhost.pid) > before || full(); },
                             std::chrono::seconds(30));
  }
  ASSERT_TRUE(full()) << open_descriptors(devhost.pid) << " descriptors open";
  for (int i = 0; i < 8; ++i) held.push_back(test_support::start_connection(port));  // these wait in the queue
  const fs::path err = home / "devhost.err";
  const std::string no_descriptor = "Too many open files";
  ASSERT_TRUE(test_support::eventually([&] { return lines_with(err, no_descriptor) > 0; }, std::chrono::seconds(60)));

  // A window of a few seconds at the limit: the pause ends and fails again many times over.
  const double cpu_before = test_support::cpu_seconds(devhost.pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = test_support::cpu_seconds(devhost.pid) - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(cpu, wall / 4) << "the accept loop spins";
  EXPECT_EQ(lines_with(err, no_descriptor), 1u) << "one line for the episode";

  for (int fd : held) ::close(fd);
  const std::vector<std::string> head = {"Host: 127.0.0.1:" + std::to_string(port), "X-Desktop-Token: t"};
  EXPECT_TRUE(test_support::eventually([&] { return test_support::request(port, "GET", "/__devhost/calls", head).status == 200; },
                                       std::chrono::seconds(60)))
      << "accepts again";
  EXPECT_EQ(lines_with(err, no_descriptor), 1u);
  ::kill(devhost.pid, SIGTERM);
  drain.join();
  EXPECT_EQ(test_support::wait_exit(devhost), 0);
}

}  // namespace
}  // namespace harkwell

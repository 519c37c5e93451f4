// A large asset's name swapped while the devhost serves it, as another local process could:
// a 9 MiB file in the application's local-data folder exchanged by rename, without pause,
// with a link to a file outside it (counts the GETs answered with that file's bytes), then
// with a FIFO (counts the GETs, and the plain calls made after each, left without an answer
// within 10 s; it stops after three such GETs). Give it the devhost to measure, so that two
// builds run side by side:
//
//   build/bench/asset_swap_bench [devhost=build/harkwell-devhost] [gets=20000]
#include "tests/support/loopback_http.h"
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace ts = harkwell::test_support;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 9u << 20;

// The answer's status and the first bytes of its body (up to 64 KiB); status 0: none within 10 s.
ts::Http get_head(std::uint16_t port, const std::string& text) {
  const int fd = ts::connect_loopback(port, 10);
  if (fd < 0) return {};
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[65536];
  for (ssize_t n; reply.size() < (64u << 10) && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return ts::parse_http(reply);
}

struct Counts {
  int gets = 0, served = 0, outside = 0, hung = 0, calls_hung = 0;
};

// Exchanges `name` and `other` by rename until told to stop.
std::thread swapper(const fs::path& name, const fs::path& other, std::atomic<bool>& stop) {
  return std::thread([=, &stop] {
    while (!stop) ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
}

Counts run(std::uint16_t port, const fs::path& name, const fs::path& other, int gets, bool stop_when_hung) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nX-Desktop-Token: t\r\n";
  const std::string get = "GET /asset/" + name.string().substr(1) + " HTTP/1.1\r\n" + host + "\r\n";
  const std::string body = R"({"event":"x"})";
  const std::string call = "POST /ipc/plugin%3Aevent%7Cemit HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  Counts c;
  std::atomic<bool> stop{false};
  std::thread swapping = swapper(name, other, stop);
  for (; c.gets < gets && !(stop_when_hung && c.hung >= 3); ++c.gets) {
    const ts::Http r = get_head(port, get);
    if (r.status == 0) {
      ++c.hung;
      if (get_head(port, call).status == 0) ++c.calls_hung;
      continue;
    }
    if (r.status == 200) ++c.served;
    if (r.body.find('O') != std::string::npos) ++c.outside;
  }
  stop = true;
  swapping.join();
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "build/harkwell-devhost";
  const int gets = argc > 2 ? std::atoi(argv[2]) : 20000;
  const ts::ScratchHome home("asset-swap-bench");
  const fs::path folder = home / "data" / "com.olvenmark.harkwell";
  fs::create_directories(folder);
  const fs::path name = folder / "big.wav", other = folder / "other";
  std::ofstream(name, std::ios::binary) << std::string(kSize, 'I');
  std::ofstream(home / "outside.wav", std::ios::binary) << std::string(kSize, 'O');

  ts::SpawnOptions options;
  options.capture_output = true;
  options.stderr_file = home / "devhost.err";
  ts::Process devhost = ts::spawn({program, "--token", "t"}, home.env(), options);
  std::uint16_t port = 0;
  std::string buffer, line;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (port == 0 && ts::read_line(devhost, buffer, line, until)) {
    if (auto at = line.find("http://127.0.0.1:"); at != std::string::npos)
      port = static_cast<std::uint16_t>(std::atoi(line.c_str() + at + 17));
  }
  if (port == 0) {
    std::fprintf(stderr, "the devhost did not start\n");
    return 1;
  }
  std::thread drain([fd = devhost.out] {
    char buf[8192];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });

  fs::create_symlink(home / "outside.wav", other);
  const Counts link = run(port, name, other, gets, false);
  std::printf("link swapped in:  %d GETs, %d served, %d with the outside file's bytes, %d without an answer\n",
              link.gets, link.served, link.outside, link.hung);
  std::fflush(stdout);

  fs::remove(other);
  if (fs::is_symlink(name)) fs::remove(name);
  if (!fs::exists(name)) std::ofstream(name, std::ios::binary) << std::string(kSize, 'I');
  ::mkfifo(other.c_str(), 0600);
  const Counts fifo = run(port, name, other, gets, true);
  std::printf("FIFO swapped in:  %d GETs, %d served, %d without an answer; plain calls after those: %d of %d unanswered\n",
              fifo.gets, fifo.served, fifo.hung, fifo.calls_hung, fifo.hung);
  std::fflush(stdout);

  // A devhost waiting on the FIFO is let go (a writer comes and goes), then ended.
  for (const fs::path& p : {name, other}) {
    const int both = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (both >= 0) ::close(both);
  }
  ::kill(devhost.pid, SIGTERM);
  ts::wait_exit(devhost);
  drain.join();
  return 0;
}

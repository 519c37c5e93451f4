// The devhost's listener under a crowd, as another local process would press it:
// - burst: 50 calls at once while 20 idle connections are held; how many waited a second or
//   more for their answer, how many were reset or left without one (per round);
// - descriptors: under a limit of 256 descriptors, connections held until none is left and
//   a few more waiting; the devhost's processor time and its error lines over the window,
//   and whether it answers again once they are gone;
// - bodies: eight GETs with a wrong token each sending 16 MiB, beside valid calls; the
//   devhost's resident memory and the slowest valid call meanwhile.
// Give it the devhost to measure, so that two builds run side by side:
//
//   build/bench/loopback_bench [devhost=build/harkwell-devhost] [rounds=5] [window-seconds=10]
#include "tests/support/loopback_http.h"
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ts = harkwell::test_support;
using Clock = std::chrono::steady_clock;

// A running devhost, ended by its destructor. The tests declare their ScratchHome before it, so
// the home folder outlives the process.
struct Devhost {
  ts::Process process;
  std::uint16_t port = 0;
  std::thread drain;
  fs::path err;

  ~Devhost() {
    if (process.pid > 0) {
      ::kill(process.pid, SIGTERM);
      // The drain thread ends when the devhost's exit closes its output, so it is joined after the
      // signal.
      if (drain.joinable()) drain.join();
      ts::wait_exit(process);
    }
  }
};

void start(Devhost& d, const ts::ScratchHome& home, const std::string& program, int max_descriptors) {
  ts::SpawnOptions options;
  options.capture_output = true;
  d.err = home / "devhost.err";
  options.stderr_file = d.err;
  const std::string limit = max_descriptors > 0 ? "ulimit -n " + std::to_string(max_descriptors) + " && " : "";
  // The program arrives as $0, so its path needs no quoting inside the script. exec keeps the
  // shell's pid, so process.pid is the devhost itself, as the /proc readings and the signal need.
  d.process = ts::spawn({"/bin/sh", "-c", limit + "exec \"$0\" --token t", program}, home.env(), options);
  std::string buffer, line;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (d.port == 0 && ts::read_line(d.process, buffer, line, until)) {
    // The prefix is 17 characters long, so the port's digits start at offset 17 from the match,
    // and atoi stops at the first character that is not a digit.
    if (auto at = line.find("http://127.0.0.1:"); at != std::string::npos)
      d.port = static_cast<std::uint16_t>(std::atoi(line.c_str() + at + 17));
  }
  // Keeps emptying the pipe once the port is known; otherwise a devhost that prints a lot would
  // block on a full pipe.
  d.drain = std::thread([fd = d.process.out] {
    char buf[8192];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
}

// Connection: close matters here, because call() reads until the server ends the stream.
std::string call_text(std::uint16_t port) {
  return "GET /__devhost/calls HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Desktop-Token: t\r\nConnection: close\r\n\r\n";
}

// reset also covers a refused connection; failed is everything else, such as an answer other than
// 200 or none at all.
enum class Outcome { answered, reset, failed };

// One call on a fresh connection; its time from connect to the end of the answer.
Outcome call(std::uint16_t port, double& seconds) {
  const auto t0 = Clock::now();
  const int fd = ts::connect_loopback(port, 120);
  Outcome outcome = Outcome::failed;
  if (fd >= 0) {
    const std::string text = call_text(port);
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
    // errno is read straight after recv, before close could change it.
    if (n < 0 && errno == ECONNRESET) outcome = Outcome::reset;
    else if (reply.rfind("HTTP/1.1 200", 0) == 0) outcome = Outcome::answered;
    ::close(fd);
  } else if (errno == ECONNRESET || errno == ECONNREFUSED) {
    outcome = Outcome::reset;
  }
  // Set for every outcome, so failed calls count in the callers' slowest times too.
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return outcome;
}

// Counts the entries of the process's fd folder in /proc; a process that is gone gives 0.
std::size_t descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

std::size_t resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  // statm counts in pages, and the multiplication comes before the shift: 5120 pages of 4096 bytes
  // are 20971520 bytes, or 20 MiB.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) >> 20;
}

std::size_t line_count(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

void burst(const std::string& program, int rounds) {
  ts::ScratchHome home("harkwell-bench-burst");
  Devhost d;
  start(d, home, program, 0);
  if (d.port == 0) return (void)std::printf("burst: the devhost did not start\n");
  constexpr int kCalls = 50, kIdle = 20;
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(ts::connect_loopback(d.port));
    // Holds every thread until all 50 exist, so the calls start together and not as fast as
    // threads can be created.
    std::barrier together(kCalls);
    std::vector<double> seconds(kCalls);
    std::vector<Outcome> outcomes(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&, i] {
        together.arrive_and_wait();
        // Each thread writes only its own slot, and the slots are read after the joins, so no lock
        // is needed.
        outcomes[i] = call(d.port, seconds[i]);
      });
    }
    for (auto& t : threads) t.join();
    for (int fd : idle) ::close(fd);
    const auto waited = std::count_if(seconds.begin(), seconds.end(), [](double s) { return s >= 1.0; });
    const auto reset = std::count(outcomes.begin(), outcomes.end(), Outcome::reset);
    const auto failed = std::count(outcomes.begin(), outcomes.end(), Outcome::failed);
    std::printf("burst round %d: %d calls at once beside %d idle connections: %ld waited >= 1 s, %ld reset, "
                "%ld without an answer, slowest %.2f s\n",
                round + 1, kCalls, kIdle, static_cast<long>(waited), static_cast<long>(reset),
                static_cast<long>(failed), *std::max_element(seconds.begin(), seconds.end()));
    std::fflush(stdout);
  }
}

void out_of_descriptors(const std::string& program, int window_seconds) {
  constexpr int kLimit = 256;
  ts::ScratchHome home("harkwell-bench-fds");
  Devhost d;
  start(d, home, program, kLimit);
  if (d.port == 0) return (void)std::printf("descriptors: the devhost did not start\n");
  const pid_t pid = d.process.pid;
  const std::size_t lines_before = line_count(d.err);
  std::vector<int> held;
  // Connections are added one at a time, each given up to 30 s to show up as a descriptor, until
  // the limit is reached. The cap of 1024 ends the loop if the devhost never gets there.
  while (descriptors(pid) < kLimit && held.size() < 4 * kLimit) {
    const std::size_t before = descriptors(pid);
    held.push_back(ts::start_connection(d.port));
    ts::eventually([&] { return descriptors(pid) > before || descriptors(pid) >= kLimit; }, std::chrono::seconds(30));
  }
  // With no descriptor left to accept them, these stay pending while the window is measured.
  for (int i = 0; i < 16; ++i) held.push_back(ts::start_connection(d.port));
  // Sampled after the connections are set up, so their cost stays out of the processor time; the
  // error lines are counted from before the first one.
  const double cpu_before = ts::cpu_seconds(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window_seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // 0.5 s of processor time in a 10 s window prints as 5% of a core.
  const double cpu = ts::cpu_seconds(pid) - cpu_before;
  const std::size_t lines = line_count(d.err) - lines_before;
  for (int fd : held) ::close(fd);
  double s = 0;
  const auto t1 = Clock::now();
  // Calls are repeated until one is answered. The printed delay is measured from t1, so it
  // includes the failed tries; s is not used.
  const bool again = ts::eventually([&] { return call(d.port, s) == Outcome::answered; }, std::chrono::seconds(60));
  std::printf("descriptors: limit %d, %zu connections held: %.2f s of processor in %.1f s (%.0f%% of a core), "
              "%zu error lines since the first was held; answers again: %s, after %.2f s\n",
              kLimit, held.size(), cpu, wall, 100 * cpu / wall, lines, again ? "yes" : "no",
              std::chrono::duration<double>(Clock::now() - t1).count());
}

// Presses the devhost with large refused requests while this thread keeps making valid calls and
// sampling memory.
void bodies(const std::string& program) {
  ts::ScratchHome home("harkwell-bench-bodies");
  Devhost d;
  start(d, home, program, 0);
  if (d.port == 0) return (void)std::printf("bodies: the devhost did not start\n");
  const pid_t pid = d.process.pid;
  const std::size_t rss_before = resident_mib(pid);
  std::size_t rss_most = rss_before;
  constexpr std::size_t kBody = 16u << 20;
  // Set to the full count before any thread starts, so the measuring loop cannot end early.
  std::atomic<int> sending{8};
  std::vector<std::thread> senders;
  // Ints rather than bools: vector<bool> packs its elements into shared words, which threads could
  // not write at the same time.
  std::vector<int> refused(8, 0);
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      const int fd = ts::connect_loopback(d.port, 120);
      const std::string head = "GET /?token=wrong HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d.port) +
                               "\r\nConnection: close\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      // Sixteen pieces of 1 MiB make up the declared length.
      const std::string piece(1 << 20, 'x');
      for (std::size_t sent = 0; sent < kBody; sent += piece.size())
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;  // the server closed
      char buf[4096];
      // Read even when sending broke off, since the refusal may have arrived before the server
      // closed.
      std::string reply;
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
      refused[i] = reply.rfind("HTTP/1.1 403", 0) == 0;
      ::close(fd);
      --sending;
    });
  }
  double slowest = 0;
  int valid = 0;
  // Memory is sampled once after each call, so the reported maximum is the highest sample, and a
  // short peak between two calls can be missed.
  while (sending > 0) {
    double s = 0;
    if (call(d.port, s) == Outcome::answered) ++valid;
    slowest = std::max(slowest, s);
    rss_most = std::max(rss_most, resident_mib(pid));
  }
  // The joins come before refused is counted, so every thread's result is in place.
  for (auto& t : senders) t.join();
  std::printf("bodies: eight 16 MiB GETs with a wrong token: %d refused with 403; RSS %zu -> %zu MiB at most; "
              "%d valid calls meanwhile, slowest %.2f s\n",
              static_cast<int>(std::count(refused.begin(), refused.end(), 1)), rss_before, rss_most, valid, slowest);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : "build/harkwell-devhost";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int window = argc > 3 ? std::atoi(argv[3]) : 10;
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("devhost: %s\n", program.c_str());
  // Each test starts a devhost of its own, so memory and connections from one do not carry into
  // the next.
  burst(program, rounds);
  out_of_descriptors(program, window);
  bodies(program);
  return 0;
}

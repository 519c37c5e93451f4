// The single-instance hand-over: its text, a second launch handing over, and what neither
// side may do with a hostile or stopped peer (allocate what it announces, wait for ever).
#include "platform/desktop/desktop.h"
#include "platform/desktop/single_instance.h"
#include "tests/support/fake_app.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harkwell::desktop;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

TEST(HandOver, TextRoundTripAndItsSplitRules) {
  EXPECT_EQ(encode_handover("/home/u", {"/usr/bin/harkwell", "harkwell://x"}),
            "/home/u|/usr/bin/harkwell|harkwell://x\0"s);
  struct Case {
    std::string data;
    std::string cwd;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"/w|/bin/h|harkwell://a\0junk|x"s, "/w", {"/bin/h", "harkwell://a"}},
      {"/w|/bin/h\0"s, "/w", {"/bin/h"}},
      {"|/bin/h"s, "", {"/bin/h"}},  // working directory unknown
      {"/w|/bin/h|harkwell://a|b", "/w", {"/bin/h", "harkwell://a", "b"}},  // no escaping of "|"
      {"/w|/bin/h|x\xff", "/w", {"/bin/h", "x\xef\xbf\xbd"}},             // invalid UTF-8 replaced
      {"/w|/bin/h|", "/w", {"/bin/h", ""}},
  };
  for (const auto& c : cases) {
    auto h = decode_handover(c.data);
    EXPECT_EQ(h.cwd, c.cwd);
    EXPECT_EQ(h.args, c.args);
  }
}

TEST(SingleInstance, SecondLaunchHandsOverAndWaitsUntilItIsHandled) {
  const fs::path dir = fs::temp_directory_path() / ("harkwell-si-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  SingleInstance::Outcome outcome;
  auto first = SingleInstance::acquire("org.harkwell.test", {"/bin/first"}, outcome, dir);
  ASSERT_EQ(outcome, SingleInstance::Outcome::First);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->socket_path(), dir / "org.harkwell.test-siw.sock");

  std::vector<HandOver> received;
  std::promise<void> handled;
  bool handled_before_return = false;
  first->listen([&](HandOver h) {
    received.push_back(std::move(h));
    handled.set_value();
  });
  SingleInstance::Outcome second_outcome;
  auto second = SingleInstance::acquire("org.harkwell.test", {"/bin/second", "harkwell://open|x"}, second_outcome, dir);
  handled_before_return = handled.get_future().wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_EQ(second_outcome, SingleInstance::Outcome::HandedOver);
  EXPECT_FALSE(second);
  EXPECT_TRUE(handled_before_return);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].cwd, fs::current_path().string());
  EXPECT_EQ(received[0].args, (std::vector<std::string>{"/bin/second", "harkwell://open", "x"}));

  // Once the first instance is gone, the next launch becomes the first again.
  first.reset();
  auto again = SingleInstance::acquire("org.harkwell.test", {"/bin/again"}, outcome, dir);
  EXPECT_EQ(outcome, SingleInstance::Outcome::First);
  again.reset();
  fs::remove_all(dir);
}

TEST(SingleInstance, RunsAloneWhenTheFirstInstanceDoesNotAnswer) {
  const fs::path dir = fs::temp_directory_path() / ("harkwell-si2-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  SingleInstance::Outcome outcome;
  auto first = SingleInstance::acquire("org.harkwell.test", {"/bin/first"}, outcome, dir);
  ASSERT_EQ(outcome, SingleInstance::Outcome::First);
  fs::remove(first->socket_path());  // the first instance's socket is not there (yet)
  auto second = SingleInstance::acquire("org.harkwell.test", {"/bin/second"}, outcome, dir);
  EXPECT_EQ(outcome, SingleInstance::Outcome::RunAlone);
  first.reset();
  fs::remove_all(dir);
}

// A first instance in a child process of its own, so that it can be stopped or can die.
// The child says "1" on its pipe once it listens, and "2" for every hand-over it handled.
class ChildInstance {
 public:
  // address_space_headroom: when set, the child may map only that much more memory.
  // no_descriptor_left: once it listens, the child cannot open another descriptor.
  ChildInstance(const fs::path& dir, std::optional<std::size_t> address_space_headroom = std::nullopt,
                bool no_descriptor_left = false) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      if (address_space_headroom) {
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + *address_space_headroom;
        rlimit r{limit, limit};
        ::setrlimit(RLIMIT_AS, &r);
      }
      SingleInstance::Outcome outcome;
      auto first = SingleInstance::acquire("org.harkwell.test", {"/bin/first"}, outcome, dir);
      if (outcome != SingleInstance::Outcome::First) ::_exit(3);
      const int out = fds[1];
      first->listen([out](HandOver) { [[maybe_unused]] auto n = ::write(out, "2", 1); });
      if (no_descriptor_left) {
        // Every number below the lowest free one is taken: a limit there leaves none.
        const int lowest_free = ::dup(0);
        ::close(lowest_free);
        rlimit r{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free) + 64};
        ::setrlimit(RLIMIT_NOFILE, &r);
      }
      [[maybe_unused]] auto n = ::write(out, "1", 1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    pipe_ = fds[0];
  }
  ~ChildInstance() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pipe_ >= 0) ::close(pipe_);
  }
  // The next byte the child says, or 0 when it has gone.
  char next() {
    char c = 0;
    return ::read(pipe_, &c, 1) == 1 ? c : 0;
  }
  bool alive() { return ::waitpid(pid_, &status_, WNOHANG) == 0; }
  // Stops the child and waits until the kernel shows it stopped.
  void stop() {
    ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
    for (int i = 0; i < 1000; ++i) {
      bool stopped = true;
      for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        const auto close = stat.rfind(')');
        stopped = stopped && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
      }
      if (stopped) return;
      ::usleep(10'000);
    }
    ADD_FAILURE() << "the first instance did not stop";
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  int status_ = 0;
};

fs::path scratch_dir(const char* name) {
  const fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

TEST(SingleInstance, AnAnnouncedSizeIsCheckedBeforeAnythingIsAllocated) {
  const fs::path dir = scratch_dir("harkwell-si-size");
  // The first instance may map only 1 GiB more: a 4 GiB buffer for the announced size
  // would end it.
  ChildInstance first(dir, std::size_t{1} << 30);
  ASSERT_EQ(first.next(), '1');
  for (const std::uint32_t announced : {0xFFFFFFFFu, (1u << 20) + 1}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / "org.harkwell.test-siw.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const unsigned char header[8] = {0x06, 0x06, 0, 0, static_cast<unsigned char>(announced & 0xff),
                                     static_cast<unsigned char>(announced >> 8 & 0xff),
                                     static_cast<unsigned char>(announced >> 16 & 0xff),
                                     static_cast<unsigned char>(announced >> 24)};
    ASSERT_EQ(::send(fd, header, sizeof header, MSG_NOSIGNAL), 8);
    char ack = 0;
    EXPECT_EQ(::recv(fd, &ack, 1, 0), 0) << "the oversized hand-over is dropped unanswered";
    ::close(fd);
  }
  EXPECT_TRUE(first.alive());
  // ... and the listener still takes proper hand-overs.
  SingleInstance::Outcome outcome;
  SingleInstance::acquire("org.harkwell.test", {"/bin/second"}, outcome, dir);
  EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
  EXPECT_EQ(first.next(), '2');
  fs::remove_all(dir);
}

// A second launch does not run on the desktop's stand-in for the devhost: this handle says
// it has windows, so the single-instance service acts.
class WindowedApp final : public AppBase<harkwell::test_support::FakeWindow> {
 public:
  using AppBase::AppBase;
  bool headless() const override { return false; }
  void emit(const std::string&, const Json&) override {}
  void emit_to(const std::string&, const std::string&, const Json&) override {}
  void exit(int) override {}
};

TEST(SingleInstance, ASecondLaunchGivesUpOnAStoppedFirstInstance) {
  const fs::path dir = scratch_dir("harkwell-si-stopped");
  ChildInstance first(dir);
  ASSERT_EQ(first.next(), '1');
  first.stop();

  const auto started = std::chrono::steady_clock::now();
  SingleInstance::Outcome outcome;
  auto second = SingleInstance::acquire("org.harkwell.test", {"/bin/second"}, outcome, dir,
                                        std::chrono::milliseconds(300));
  EXPECT_EQ(outcome, SingleInstance::Outcome::NoAnswer);
  EXPECT_FALSE(second);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

  // As a service: the process is told to end with an error, and standard error says why.
  Builder builder;
  builder.identity({"Harkwell", "1.0.0", "org.harkwell.test"});
  WindowedApp app(builder, {"/bin/second", "harkwell://x"});
  SingleInstanceService service(nullptr, dir, std::chrono::milliseconds(300));
  ::testing::internal::CaptureStderr();
  std::optional<int> code;
  try {
    service.setup(app);
  } catch (const EndProcess& end) {
    code = end.code;
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(said, "Harkwell: another instance is running but did not answer within 0.3 seconds\n");
  ::kill(first.pid(), SIGCONT);
  fs::remove_all(dir);
}

// A first instance out of descriptors does not spin on the hand-over it cannot accept, and
// takes it once a descriptor is free again.
TEST(SingleInstance, AFirstInstanceOutOfDescriptorsWaitsWithoutSpinningAndAcceptsLater) {
  const fs::path dir = scratch_dir("harkwell-si-nofile");
  ChildInstance first(dir, std::nullopt, true);
  ASSERT_EQ(first.next(), '1');
  auto cpu_seconds = [&] {
    std::string stat;
    std::getline(std::ifstream("/proc/" + std::to_string(first.pid()) + "/stat"), stat);
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i >= 14) ticks += std::stoull(field);
    return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  SingleInstance::Outcome outcome{};
  auto second = std::async(std::launch::async, [&] {
    return SingleInstance::acquire("org.harkwell.test", {"/bin/second"}, outcome, dir, std::chrono::seconds(60));
  });
  // A window in which the hand-over waits in the queue: the pause ends and fails many times.
  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(cpu, wall / 4) << "the accept loop spins";

  rlimit limit{};
  ASSERT_EQ(::prlimit(first.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = limit.rlim_max;  // room again
  ASSERT_EQ(::prlimit(first.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  EXPECT_EQ(first.next(), '2');
  EXPECT_FALSE(second.get());
  EXPECT_EQ(outcome, SingleInstance::Outcome::HandedOver);
  fs::remove_all(dir);
}

}  // namespace


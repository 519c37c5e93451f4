// The child that builds the media engine's plugin registry: it works only once begun, builds a
// missing registry and leaves a valid one as it is, does nothing without the library, keeps
// to its time limit, and never outlives the process that started it.
#include "src/lib/media_registry_warmup.h"

#include "src/lib/engine_environment.h"
#include "tests/support/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace harkwell::shell::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Warmup = MediaRegistryWarmup;

Warmup::Options quick() {
  Warmup::Options o;
  o.nice = 0;
  o.settle = 0ms;
  return o;
}

// Gone, or a zombie nobody of ours will reap.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto end = line.rfind(')');
  return end == std::string::npos || line.substr(end + 2, 1) == "Z";
}

class MediaRegistryWarmupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("warmup-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    registry_ = folder_ / "registry.bin";
    ::setenv("GST_REGISTRY", registry_.c_str(), 1);  // read by the children at their fork
  }
  void TearDown() override {
    ::unsetenv("GST_REGISTRY");
    fs::remove_all(folder_);
  }
  fs::path folder_;
  fs::path registry_;
};

TEST_F(MediaRegistryWarmupTest, BuildsAMissingRegistryAndLeavesAValidOneAlone) {
  {
    Warmup warmup(quick());
    warmup.begin();
    ASSERT_EQ(warmup.wait(), Warmup::kDone);
  }
  struct stat built {};
  ASSERT_EQ(::stat(registry_.c_str(), &built), 0) << "no registry written";
  EXPECT_GT(built.st_size, 0);

  Warmup again(quick());
  again.begin();
  ASSERT_EQ(again.wait(), Warmup::kDone);
  struct stat after {};
  ASSERT_EQ(::stat(registry_.c_str(), &after), 0);
  // A rewrite replaces the file (a new inode) or at least touches it.
  EXPECT_EQ(after.st_ino, built.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, built.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, built.st_mtim.tv_nsec);
}

TEST_F(MediaRegistryWarmupTest, WithoutTheLibraryNothingIsDone) {
  auto options = quick();
  options.library = "libharkwell-no-such-media-library.so.0";
  Warmup warmup(options);
  warmup.begin();
  EXPECT_EQ(warmup.wait(), Warmup::kNoLibrary);
  EXPECT_FALSE(fs::exists(registry_));
}

TEST_F(MediaRegistryWarmupTest, KeepsToItsTimeLimit) {
  auto options = quick();
  options.settle = 60s;  // stands in for a build that does not end
  options.limit = 1s;
  Warmup warmup(options);
  const auto start = std::chrono::steady_clock::now();
  warmup.begin();
  EXPECT_EQ(warmup.wait(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(fs::exists(registry_));
}

TEST_F(MediaRegistryWarmupTest, NeverOutlivesItsStarter) {
  auto waiting = quick();
  waiting.settle = 60s;
  // Not begun: the child leaves when its starter lets go of it.
  pid_t never_begun = -1;
  {
    Warmup warmup(waiting);
    never_begun = warmup.pid();
    ASSERT_GT(never_begun, 0);
    EXPECT_FALSE(process_gone(never_begun));
  }
  EXPECT_TRUE(process_gone(never_begun));
  // At work when its starter quits: killed with it.
  pid_t at_work = -1;
  {
    Warmup warmup(waiting);
    at_work = warmup.pid();
    warmup.begin();
  }
  EXPECT_TRUE(process_gone(at_work));
  // At work when its starter is killed (no destructor runs): the child goes too.
  int pids[2];
  ASSERT_EQ(::pipe(pids), 0);
  const auto starter = run_in_child(
      [&] {
        auto* warmup = new Warmup(waiting);  // left for the process's end
        warmup->begin();
        const pid_t child = warmup->pid();
        if (::write(pids[1], &child, sizeof child) != sizeof child) return 1;
        ::kill(::getpid(), SIGKILL);
        return 0;
      },
      30s);
  EXPECT_EQ(starter, std::nullopt);
  pid_t orphan = -1;
  ASSERT_EQ(::read(pids[0], &orphan, sizeof orphan), static_cast<ssize_t>(sizeof orphan));
  ::close(pids[0]);
  ::close(pids[1]);
  EXPECT_TRUE(test_support::eventually([&] { return process_gone(orphan); }, 10s));
}

}  // namespace
}  // namespace harkwell::shell::testing

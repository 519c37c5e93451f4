// The inference runtime is not part of a start: it is mapped into the process by the first use
// that needs it, once, and the C++ interface works from then on.
#include "platform/ort/env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace harkwell::ort {
namespace {

bool runtime_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libonnxruntime") != std::string::npos) return true;
  }
  return false;
}

// Each case runs in a process of its own (CTest lists them one by one).
TEST(RuntimeLoading, NothingOfTheRuntimeIsMappedBeforeItsFirstUse) {
  EXPECT_FALSE(runtime_mapped());
  env();
  EXPECT_TRUE(runtime_mapped());
}

TEST(RuntimeLoading, EmptyObjectsComeAndGoBeforeTheFirstUse) {
  {
    Ort::Session session{nullptr};
    Ort::SessionOptions options{nullptr};
    Ort::Value value{nullptr};
    Ort::MemoryInfo memory{nullptr};
    Ort::RunOptions run{nullptr};
  }
  EXPECT_FALSE(runtime_mapped());
}

TEST(RuntimeLoading, EveryWayInLoadsItOnceAndTheInterfaceWorks) {
  EXPECT_FALSE(runtime_version().empty());
  load_runtime();
  Ort::SessionOptions options;  // a call through the interface
  options.SetIntraOpNumThreads(1);
  EXPECT_EQ(&env(), &env());
  EXPECT_TRUE(runtime_mapped());
}

}  // namespace
}  // namespace harkwell::ort

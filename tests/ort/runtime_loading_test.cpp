// The inference runtime is not part of a start: it is mapped into the process by the first use
// that needs it, once, and the C++ interface works from then on; a library that cannot be
// loaded is reported with every attempt's reason.
#include "platform/ort/env.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/ort/library.h"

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

// The library the build names is tried first, the loader's search by name next; when both fail
// the reason names the first failure (the one that tells what is wrong there), then the other.
TEST(RuntimeLoading, AFailedLoadNamesEachAttemptsReasonFirstFirst) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "harkwell-ort-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const std::string not_library = (dir / "libonnxruntime.so.1").string();
  std::ofstream(not_library) << std::string(4096, 'x');  // past an ELF header's length
  const std::string missing = (dir / "missing" / "libonnxruntime.so.1").string();
  const std::string folder = dir.string();
  const std::string absent = "libonnxruntime-absent.so.1";
  const std::string absent_reason = absent + ": cannot open shared object file: No such file or directory";
  struct Case {
    const char* name;
    std::string built_in, fallback;
    std::string reason;  // empty: the fallback loads
  };
  const Case cases[] = {
      {"a file that is not a library at the built-in path", not_library, absent,
       not_library + ": invalid ELF header; then " + absent_reason},
      {"missing at both", missing, absent,
       missing + ": cannot open shared object file: No such file or directory; then " + absent_reason},
      {"a folder at the built-in path", folder, absent,
       folder + ": cannot read file data: Is a directory; then " + absent_reason},
      {"not a library at the built-in path, the runtime by the fallback", not_library, HARKWELL_ONNXRUNTIME_LIBRARY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      void* library = open_library(c.built_in.c_str(), c.fallback.c_str());
      EXPECT_TRUE(c.reason.empty()) << "loaded";
      ::dlclose(library);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "cannot load ONNX Runtime (" + c.fallback + "): " + c.reason);
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace harkwell::ort

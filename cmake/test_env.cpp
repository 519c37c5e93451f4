// Linked into every test executable: sets the build's default environment (fixture and
// source folders) before any test runs, unless the caller's environment already has it.
#include <cstdlib>
#include <string>

namespace {
struct TestEnvironment {
  TestEnvironment() {
    std::string all = HARKWELL_TEST_ENV;
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t end = all.find('|', start);
      if (end == std::string::npos) end = all.size();
      std::string entry = all.substr(start, end - start);
      if (auto eq = entry.find('='); eq != std::string::npos) {
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 0);
      }
      start = end + 1;
    }
  }
} const environment;
}  // namespace

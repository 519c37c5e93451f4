// Unpacking throughput per compression method, on 32 MiB of model-like data (archives
// made by 7zz at start-up). Deflate64 goes through our own decoder, the rest through
// libarchive.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "src/lib/unzip.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / "harkwell-unzip-bench";
    fs::remove_all(d);
    fs::create_directories(d);
    // Weights-like bytes: small random values with some repetition.
    std::mt19937 rng(1);
    std::string data(32u << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((rng() % 7) * (i % 3));
    std::ofstream(d / "weights.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return d;
  }();
  return dir;
}

void BM_Extract(benchmark::State& state, const char* method) {
  const fs::path& dir = work_dir();
  const fs::path archive = dir / (std::string(method) + ".zip");
  if (!fs::exists(archive)) {
    std::string cmd = "cd '" + dir.string() + "' && 7zz a -tzip -mm=" + method + " '" + archive.string() +
                      "' weights.bin >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("7zz failed");
      return;
    }
  }
  for (auto _ : state) {
    std::ostringstream progress;
    auto outcome = extract_zip_archive(archive.string(), (dir / "out").string(), progress);
    if (!outcome.ok()) state.SkipWithError(outcome.error.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (32 << 20));
}
BENCHMARK_CAPTURE(BM_Extract, Copy, "Copy")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, Deflate, "Deflate")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, Deflate64, "Deflate64")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Extract, LZMA, "LZMA")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harkwell

BENCHMARK_MAIN();

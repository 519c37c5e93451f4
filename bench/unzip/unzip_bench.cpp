// Unpacking throughput per compression method, on model-like data (archives made by 7zz at
// start-up), beside the same archive unpacked by 7zz and bsdtar as whole programs: Deflate64
// goes through our own decoder (anchor: 7zz), the rest through libarchive (anchor: bsdtar).
// HARKWELL_UNZIP_BENCH_MB sets the data's size (default 32; the model archive is 645).
// SmallFiles: 20,000 files of 2.5 to 3.5 KB (a 51 MB Deflate archive), where the cost per
// entry counts rather than the decoding.
// `unzip_bench --extract ARCHIVE FOLDER` unpacks one archive and exits, to be timed as a
// whole process beside the other programs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "src/lib/unzip.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;

std::size_t data_mb() {
  const char* mb = std::getenv("HARKWELL_UNZIP_BENCH_MB");
  return mb && std::atoi(mb) > 0 ? static_cast<std::size_t>(std::atoi(mb)) : 32;
}

const fs::path& work_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("harkwell-unzip-bench-" + std::to_string(data_mb()));
    fs::create_directories(d);
    if (!fs::exists(d / "weights.bin")) {
      // Weights-like bytes: small random values with some repetition.
      std::mt19937 rng(1);
      std::string data(data_mb() << 20, '\0');
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((rng() % 7) * (i % 3));
      std::ofstream(d / "weights.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    return d;
  }();
  return dir;
}

// The archive of one method, made once.
std::string archive_for(const char* method) {
  const fs::path& dir = work_dir();
  const fs::path archive = dir / (std::string(method) + ".zip");
  if (!fs::exists(archive)) {
    std::string cmd = "cd '" + dir.string() + "' && 7zz a -tzip -mm=" + method + " '" + archive.string() +
                      "' weights.bin >/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return archive.string();
}

constexpr int kSmallFiles = 20000;

// 20,000 files of text-like random bytes in one Deflate archive, made once.
std::string small_files_archive() {
  const fs::path& dir = work_dir();
  const fs::path archive = dir / "small-files.zip";
  if (!fs::exists(archive)) {
    const fs::path files = dir / "small-files";
    fs::create_directories(files);
    std::mt19937 rng(2);
    for (int i = 0; i < kSmallFiles; ++i) {
      std::string data(2560 + rng() % 1024, '\0');
      for (char& c : data) c = static_cast<char>(' ' + rng() % 64);
      std::ofstream(files / ("f" + std::to_string(i) + ".txt"), std::ios::binary)
          .write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    const std::string cmd = "cd '" + files.string() + "' && 7zz a -tzip -mm=Deflate '" + archive.string() +
                            "' . >/dev/null";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return archive.string();
}

std::string archive_of(std::string_view method) {
  return method == "SmallFiles" ? small_files_archive() : archive_for(std::string(method).c_str());
}

std::int64_t unpacked_bytes(std::string_view method) {
  return method == "SmallFiles" ? std::int64_t{kSmallFiles} * 3072 : static_cast<std::int64_t>(data_mb() << 20);
}

void BM_Extract(benchmark::State& state, std::string_view method) {
  const std::string archive = archive_of(method);
  if (archive.empty()) {
    state.SkipWithError("7zz failed");
    return;
  }
  for (auto _ : state) {
    std::ostringstream progress;
    auto outcome = extract_zip_archive(archive, (work_dir() / "out").string(), progress);
    if (!outcome.ok()) state.SkipWithError(outcome.error.c_str());
  }
  state.SetBytesProcessed(state.iterations() * unpacked_bytes(method));
}

// The anchor: another program unpacking the same archive (wall time of the whole process).
void BM_Program(benchmark::State& state, const char* program, std::string_view method) {
  const std::string archive = archive_of(method);
  if (archive.empty()) {
    state.SkipWithError("7zz failed");
    return;
  }
  const fs::path out = work_dir() / (std::string("out-") + program);
  fs::create_directories(out);
  const std::string cmd = std::string(program) == "7zz"
                              ? "7zz x -y -o'" + out.string() + "' '" + archive + "' >/dev/null"
                              : "bsdtar -xf '" + archive + "' -C '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError((std::string(program) + " failed").c_str());
  }
  state.SetBytesProcessed(state.iterations() * unpacked_bytes(method));
}

BENCHMARK_CAPTURE(BM_Extract, Copy, "Copy")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Extract, Deflate, "Deflate")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Program, Deflate_bsdtar, "bsdtar", "Deflate")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Program, Deflate_7zz, "7zz", "Deflate")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Extract, Deflate64, "Deflate64")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Program, Deflate64_7zz, "7zz", "Deflate64")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Extract, LZMA, "LZMA")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Extract, SmallFiles, "SmallFiles")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Program, SmallFiles_bsdtar, "bsdtar", "SmallFiles")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace harkwell

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--extract") == 0) {
    std::ostringstream progress;
    const auto outcome = harkwell::extract_zip_archive(argv[2], argv[3], progress);
    if (!outcome.ok()) {
      std::cerr << outcome.error << "\n";
      return 1;
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The speech model of the real size (about 660 MB of random weights) that the speech-model
// benchmarks load; generated on first use (a minute or two) into build/bench-fixtures/.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

namespace harkwell::bench {

inline std::filesystem::path large_model() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(HARKWELL_BENCH_FIXTURES_DIR) / "parakeet_tdt_real_size";
  if (!fs::exists(dir / "encoder-model.onnx")) {
    fmt::print("generating the 660 MB model into {} ...\n", dir.string());
    std::fflush(stdout);
    const std::string cmd = fmt::format("'{}' '{}' '{}' '{}'", HARKWELL_PYTHON, HARKWELL_LARGE_MODEL_SCRIPT,
                                        (fs::path(HARKWELL_FIXTURES_DIR) / "parakeet_tdt").string(), dir.string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("generating the model failed: " + cmd);
  }
  return dir;
}

}  // namespace harkwell::bench

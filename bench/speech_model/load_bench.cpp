// Speech-model load time per chunk with a model of the real size (about 660 MB of random
// weights): each way of building the encoder session, first load and later loads, then the whole
// folder load as the pipeline does it, without and with the graph cache.
// Run by hand: build/bench/speech_model_load_bench [loads per way, default 4] [ways, e.g. 0,2]
// The model is generated on the first run (a minute or two) into build/bench-fixtures/.
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "bench/speech_model/large_model.h"
#include "platform/ort/env.h"
#include "platform/ort/session.h"
#include "speech_model/model.h"
#include "speech_model/speech_model.h"

namespace fs = std::filesystem;
using namespace harkwell;

namespace {

struct Cost {
  double wall = 0;  // seconds
  double cpu = 0;   // seconds of all threads
};

// User plus system time of the whole process so far, so the runtime's worker threads count too.
// Only the difference between two readings means anything.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs f once between two readings of both clocks. Whatever f destroys before it returns is timed
// as well, so a caller that wants a load alone must keep the result outside f.
Cost measure(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), cpu_seconds() - c0};
}

// Keeps the first load apart from the later ones, as it starts from an emptied cache folder. costs
// must hold at least one entry, because costs[0] is read unconditionally.
void report(const std::string& label, const std::vector<Cost>& costs) {
  std::string later;
  std::vector<double> walls;
  for (std::size_t i = 1; i < costs.size(); ++i) {
    later += fmt::format(" {:.3f}", costs[i].wall);
    walls.push_back(costs[i].wall);
  }
  std::sort(walls.begin(), walls.end());
  // Four loads leave three later times, and index 3 / 2 = 1 is the middle one; an even number of
  // them gives the upper of the two middle values.
  const double median = walls.empty() ? 0 : walls[walls.size() / 2];
  fmt::print("{:<34} first {:7.3f} s (cpu {:7.3f} s)   later{}  median {:.3f} s (cpu {:.3f} s)\n", label,
             costs[0].wall, costs[0].cpu, later, median, costs.size() > 1 ? costs.back().cpu : 0.0);
  std::fflush(stdout);
}

// Drops what an earlier run left, so the first load can't find old cache entries. The folder is
// not created again: the returned path doesn't exist yet.
fs::path fresh_folder(const std::string& name) {
  const fs::path dir = fs::path(HARKWELL_BENCH_FIXTURES_DIR) / "graph-cache" / name;
  fs::remove_all(dir);
  return dir;
}

// Encoder outputs for 10 s of random features, as bytes.
std::string encoder_bytes(Ort::Session& session) {
  const int64_t frames = 1000;
  std::vector<float> features(128 * frames);
  // The fixed seed gives every call the same features, which lets main compare the outputs of
  // different sessions byte for byte.
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (float& f : features) f = d(rng);
  // The tensors below wrap this variable and the features vector without copying, so both must
  // outlive the Run call.
  int64_t length = frames;
  const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  const std::array<int64_t, 3> shape{1, 128, frames};
  const std::array<int64_t, 1> one{1};
  std::array<Ort::Value, 2> inputs{Ort::Value::CreateTensor<float>(cpu, features.data(), features.size(), shape.data(), 3),
                                   Ort::Value::CreateTensor<int64_t>(cpu, &length, 1, one.data(), 1)};
  const char* in_names[] = {"audio_signal", "length"};
  const char* out_names[] = {"outputs"};
  auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 2, out_names, 1);
  const auto n = out[0].GetTensorTypeAndShapeInfo().GetElementCount();
  // Copied out because the output tensor is freed with `out` on return.
  return std::string(reinterpret_cast<const char*>(out[0].GetTensorData<float>()), n * sizeof(float));
}

}  // namespace

int main(int argc, char** argv) {
  ort::load_runtime();  // before the first runtime object
  // At least two, so that report has a later load to take the median of; text that isn't a number
  // becomes 0 and so 2.
  const int loads = argc > 1 ? std::max(2, std::atoi(argv[1])) : 4;
  const fs::path dir = bench::large_model();
  const fs::path encoder = dir / "encoder-model.onnx";
  fmt::print("encoder {:.0f} MB, {} loads per way, intra-op threads 4\n",
             static_cast<double>(fs::file_size(encoder)) / 1e6, loads);
  const ort::SessionSettings settings{4, 1};

  // The row order matters: a row's index is its number on the command line, and the first row run
  // supplies the reference outputs.
  const struct {
    const char* label;
    ort::LoadMode mode;
  } modes[] = {
      {"plain (optimize + prepack)", ort::LoadMode::Plain},
      {"cached ONNX graph, file", ort::LoadMode::OnnxCache},
      {"cached ORT graph, file", ort::LoadMode::OrtCache},
      {"cached ORT graph, mapped+prepack", ort::LoadMode::OrtCacheMapped},
      {"cached ORT graph, mapped in place", ort::LoadMode::OrtCacheInPlace},
      {"cached ONNX graph + packed weights", ort::LoadMode::OnnxCachePrepacked},
  };
  fmt::print("\nencoder session alone:\n");
  std::string reference;
  // Optional second argument: the ways to run, by their number in the table (e.g. "0,2").
  const std::string only = argc > 2 ? argv[2] : "";
  for (std::size_t k = 0; k < std::size(modes); ++k) {
    const auto& m = modes[k];
    // A plain substring search, which works while row numbers have one digit: "0,2" and "02" both
    // pick rows 0 and 2.
    if (!only.empty() && only.find(std::to_string(k)) == std::string::npos) continue;
    // Emptied once per way, not per load, so what the first load writes is there for the later
    // ones.
    const fs::path cache = fresh_folder(fmt::format("mode{}", static_cast<int>(m.mode)));
    std::vector<Cost> costs;
    for (int i = 0; i < loads; ++i) {
      // Declared outside the timed lambda, so destroying the session isn't counted and the last
      // one is still open for the encoder run.
      ort::Session s;
      costs.push_back(measure([&] { s = ort::open_session(encoder, settings, cache, m.mode); }));
      if (i == loads - 1) {
        Cost run;
        std::string bytes;
        run = measure([&] { bytes = encoder_bytes(s.session); });
        report(m.label, costs);
        if (reference.empty()) reference = bytes;
        float worst = 0;
        const auto* a = reinterpret_cast<const float*>(bytes.data());
        const auto* b = reinterpret_cast<const float*>(reference.data());
        // Byte equality is stricter than this difference: 0.0 against -0.0 is reported as
        // differing, by 0.
        for (std::size_t j = 0; j < std::min(bytes.size(), reference.size()) / sizeof(float); ++j)
          worst = std::max(worst, std::abs(a[j] - b[j]));
        fmt::print("{:<34} one 10 s encoder run {:.3f} s, outputs {}\n", "", run.wall,
                   bytes == reference ? "identical to plain"
                                      : fmt::format("DIFFER from plain (largest difference {:g})", worst));
      }
    }
  }

  fmt::print("\nwhole model folder, as the pipeline loads it for every chunk:\n");
  const struct {
    const char* label;
    bool cached;
  } folders[] = {{"before: no graph cache", false}, {"after: graph cache", true}};
  for (const auto& f : folders) {
    speech::ExecutionConfig config;
    config.graph_cache = f.cached ? fresh_folder("folder") : fs::path();
    std::vector<Cost> costs;
    for (int i = 0; i < loads; ++i) {
      // Unlike the sessions above, the model dies inside the lambda, so its release is part of the
      // time.
      costs.push_back(measure([&] { SpeechModel m = speech::load_tdt_model(dir, config); }));
    }
    report(f.label, costs);
  }
  return 0;
}

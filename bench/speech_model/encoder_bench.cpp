// What one chunk costs with the speech model of the real size (about 660 MB of random weights),
// per second of audio, on the processors this program may use: pin it to the cores to measure.
//   taskset -c 0,1 build/bench/speech_model_encoder_bench [runs per case, default 3] [sections, default 123]
//
// 1. As the pipeline transcribes a chunk, for chunks of 2 to 30 s: the model folder loaded
//    through the graph cache (its graphs kept mapped between loads, as the pipeline keeps
//    them), the features, the encoder with the greedy decoding; and the real-time factor.
// 2. The encoder alone on a 10 s chunk, its session kept, under other settings: what idle
//    threads spinning, four threads on fewer cores and packing the weights at every run cost,
//    down to the floor on these cores (weights packed once, one thread per core).
// 3. The decoder and joint network alone, a fresh session from the graph cache as each chunk
//    loads it, then steps of the decoding: its weights read in place or packed at load.
// GFLOP/s counts two operations per weight and encoder frame (the matrix products; the
// attention over the frames is small beside them at these lengths).
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "bench/speech_model/large_model.h"
#include "bench/speech_model/test_audio.h"
#include "platform/ort/env.h"
#include "platform/ort/mapped_file.h"
#include "platform/ort/session.h"
#include "speech_model/features.h"
#include "speech_model/model.h"
#include "speech_model/tdt.h"

namespace fs = std::filesystem;
using namespace harkwell;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using harkwell::bench::test_audio;

// One encoder run on the features; seconds of wall time.
double run_encoder(Ort::Session& session, const speech::Matrix& features) {
  int64_t length = static_cast<int64_t>(features.cols);
  const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  const std::array<int64_t, 3> shape{1, static_cast<int64_t>(features.rows), length};
  const std::array<int64_t, 1> one{1};
  std::array<Ort::Value, 2> inputs{
      Ort::Value::CreateTensor<float>(cpu, const_cast<float*>(features.data.data()), features.data.size(), shape.data(), 3),
      Ort::Value::CreateTensor<int64_t>(cpu, &length, 1, one.data(), 1)};
  const char* in_names[] = {"audio_signal", "length"};
  const char* out_names[] = {"outputs"};
  const double t0 = now();
  session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 2, out_names, 1);
  return now() - t0;
}

Ort::SessionOptions options(int threads, bool spinning) {
  Ort::SessionOptions o;
  o.SetIntraOpNumThreads(threads);
  o.SetInterOpNumThreads(1);
  o.AddConfigEntry("session.intra_op.allow_spinning", spinning ? "1" : "0");
  return o;
}

// A session over the cached graph with its weights read in place, as the loader builds it.
Ort::Session in_place(const ort::MappedFile& graph, int threads, bool spinning) {
  Ort::SessionOptions o = options(threads, spinning);
  o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_DISABLE_ALL);
  o.AddConfigEntry("session.use_ort_model_bytes_directly", "1");
  o.AddConfigEntry("session.use_ort_model_bytes_for_initializers", "1");
  o.AddConfigEntry("session.disable_prepacking", "1");
  return Ort::Session(ort::env(), graph.data(), graph.size(), o);
}

constexpr int kSteps = 400;

// kSteps runs of the decoder and joint network as the greedy decoding makes them, over changing
// frames and tokens; gives a sum of some logits, which tells whether two ways compute the same.
double run_steps(Ort::Session& session) {
  std::vector<float> frame(1024), state(2 * 640, 0.0f);
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  int32_t target = 8192, length = 1;
  const std::array<int64_t, 3> frame_shape{1, 1024, 1}, state_shape{2, 1, 640};
  const std::array<int64_t, 2> target_shape{1, 1};
  const std::array<int64_t, 1> length_shape{1};
  const char* in_names[] = {"encoder_outputs", "targets", "target_length", "input_states_1", "input_states_2"};
  const char* out_names[] = {"outputs", "output_states_1", "output_states_2"};
  const Ort::MemoryInfo cpu = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
  double check = 0.0;
  for (int step = 0; step < kSteps; ++step) {
    for (float& v : frame) v = normal(rng);
    target = static_cast<int32_t>(step * 37 % 8193);
    std::array<Ort::Value, 5> inputs{
        Ort::Value::CreateTensor<float>(cpu, frame.data(), frame.size(), frame_shape.data(), 3),
        Ort::Value::CreateTensor<int32_t>(cpu, &target, 1, target_shape.data(), 2),
        Ort::Value::CreateTensor<int32_t>(cpu, &length, 1, length_shape.data(), 1),
        Ort::Value::CreateTensor<float>(cpu, state.data(), state.size(), state_shape.data(), 3),
        Ort::Value::CreateTensor<float>(cpu, state.data(), state.size(), state_shape.data(), 3)};
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 5, out_names, 3);
    check += out[0].GetTensorData<float>()[step % 8198];
  }
  return check;
}

}  // namespace

int main(int argc, char** argv) {
  ort::load_runtime();  // before the first runtime object
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::string_view sections = argc > 2 ? argv[2] : "123";
  const auto section = [&](char n) { return sections.find(n) != std::string_view::npos; };
  const fs::path dir = bench::large_model();
  const fs::path encoder = dir / "encoder-model.onnx";
  const fs::path cache = fs::path(HARKWELL_BENCH_FIXTURES_DIR) / "cache" / "onnx-graphs";
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  const int cores = CPU_COUNT(&allowed);
  const double weights = static_cast<double>(fs::file_size(encoder)) / 4.0;
  const auto gflops = [&](const speech::Matrix& f, double seconds) {
    return 2.0 * weights * std::ceil(static_cast<double>(f.cols) / 8.0) / seconds / 1e9;
  };
  fmt::print("encoder {:.0f} MB, {} cores, {} runs per case (medians)\n\n", weights * 4 / 1e6, cores, runs);
  speech::ExecutionConfig config;  // the pipeline's settings
  config.graph_cache = cache;
  speech::load_tdt_model(dir, config);  // writes the cached graphs once

  if (section('1')) {
    fmt::print("1. a chunk as the pipeline transcribes it (load, features, encoder and decoding):\n");
    fmt::print("{:>7} {:>8} {:>9} {:>16} {:>7} {:>11} {:>9}\n", "chunk", "load s", "feat. s", "enc.+decode s",
               "steps", "s per s", "x real");
    const ort::KeepGraphsMapped keep;
    for (const double seconds : {2.0, 5.0, 10.0, 20.0, 30.0}) {
      const std::vector<float> audio = test_audio(seconds);
      std::vector<double> load, feat, model;
      std::size_t steps = 0;
      for (int r = 0; r < runs; ++r) {
        const double t0 = now();
        SpeechModel loaded = speech::load_tdt_model(dir, config);
        auto& tdt = std::get<speech::TdtModel>(loaded.impl().model);
        const double t1 = now();
        const speech::Matrix features = speech::compute_mel_features_band_major(audio, 16000, 1, tdt.preprocessor);
        const double t2 = now();
        steps = speech::run_tdt_model(tdt, features).steps;
        const double t3 = now();
        load.push_back(t1 - t0);
        feat.push_back(t2 - t1);
        model.push_back(t3 - t2);
      }
      const double total = median(load) + median(feat) + median(model);
      fmt::print("{:>6.0f}s {:>8.3f} {:>9.3f} {:>16.3f} {:>7} {:>11.4f} {:>8.1f}x\n", seconds, median(load),
                 median(feat), median(model), steps, total / seconds, seconds / total);
      std::fflush(stdout);
    }
  }

  if (section('2')) {
    fmt::print("\n2. the encoder alone on a 10 s chunk, session kept:\n");
    const std::vector<float> audio = test_audio(10.0);
    const speech::Matrix features =
        speech::compute_mel_features_band_major(audio, 16000, 1, speech::tdt_preprocessor_config());
    const auto name = ort::cache_name(encoder, {static_cast<int>(config.intra_threads), static_cast<int>(config.inter_threads)});
    const auto graph = name ? ort::MappedFile::open(cache / *name / "graph.ort") : nullptr;
    if (!graph) throw std::runtime_error("no cached graph in " + cache.string());
    const struct {
      std::string label;
      int threads;
      bool spinning;
      bool packed;
    } cases[] = {
        {"4 threads, idle ones spinning (before)", 4, true, false},
        {"4 threads, no spinning (as shipped)", 4, false, false},
        {fmt::format("{} threads (one per core), no spinning", cores), cores, false, false},
        {fmt::format("{} threads, weights packed once (floor)", cores), cores, false, true},
    };
    for (const auto& c : cases) {
      Ort::Session session{nullptr};
      if (c.packed) {
        Ort::SessionOptions o = options(c.threads, c.spinning);
        o.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
        session = Ort::Session(ort::env(), encoder.c_str(), o);
      } else {
        session = in_place(*graph, c.threads, c.spinning);
      }
      run_encoder(session, features);  // the arena's first allocations
      std::vector<double> walls;
      const double cpu0 = cpu_seconds();
      for (int r = 0; r < runs; ++r) walls.push_back(run_encoder(session, features));
      const double cpu = (cpu_seconds() - cpu0) / runs;
      const double wall = median(walls);
      fmt::print("  {:<46} {:.3f} s (cpu {:.3f} s)  {:.4f} s per s of audio  {:5.1f}x real time  {:4.0f} GFLOP/s\n",
                 c.label, wall, cpu, wall / 10.0, 10.0 / wall, gflops(features, wall));
      std::fflush(stdout);
    }
  }

  if (section('3')) {
    fmt::print("\n3. the decoder and joint network, a fresh session and {} steps, {} times:\n", kSteps, runs * 3);
    const fs::path decoder = speech::find_decoder_joint_file(dir);
    const ort::SessionSettings settings{static_cast<int>(config.intra_threads), static_cast<int>(config.inter_threads)};
    const ort::KeepGraphsMapped keep;
    const struct {
      const char* label;
      ort::LoadMode mode;
    } decoders[] = {{"weights read in place", ort::kCached}, {"weights packed at load (as shipped)", ort::kCachedManyRuns}};
    for (const auto& d : decoders) ort::open_session(decoder, settings, cache, d.mode);  // writes the entries
    for (int round = 0; round < runs * 3; ++round) {
      for (const auto& d : decoders) {  // alternating, so both see the same drift of the machine
        const double t0 = now(), cpu0 = cpu_seconds();
        ort::Session session = ort::open_session(decoder, settings, cache, d.mode);
        const double t1 = now();
        const double check = run_steps(session.session);
        const double t2 = now(), cpu = cpu_seconds() - cpu0;
        fmt::print("  {:<38} load {:.3f} s  {:.3f} ms per step (cpu {:.3f} ms, load included)  [{:.4g}]\n", d.label,
                   t1 - t0, (t2 - t1) / kSteps * 1e3, cpu / kSteps * 1e3, check);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}

// Buffering and state handling of the streaming denoiser, with fixture models whose
// output a test can predict (see make_fixtures.py).
#include "speech_dsp/denoiser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>

#include <unistd.h>

namespace harkwell::dsp {
namespace {

std::string fixture(const std::string& name) {
  const char* dir = std::getenv("HARKWELL_FIXTURES");
  return (std::filesystem::path(dir ? dir : "fixtures") / "denoiser" / name).string();
}

std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// The scale_count fixture halves every sample and counts its runs in state[0].
std::vector<float> expected_hops(const std::vector<float>& input, std::size_t hops) {
  std::vector<float> out(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(hops * kDenoiserHopSize));
  for (auto& v : out) v *= 0.5f;
  return out;
}

// Each case feeds pieces of the given sizes; the output per call is the hops that call
// completes, the rest waits in order, and the state counts every hop across calls.
TEST(Denoiser, RunsWholeHopsAndKeepsTheRemainder) {
  struct Case {
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> hops_per_call;
    std::size_t buffered_after;
  };
  const Case cases[] = {
      {{512}, {1}, 32},
      {{512, 512}, {1, 1}, 64},
      {{300}, {0}, 300},
      {{300, 180}, {0, 1}, 0},
      {{480, 480, 480}, {1, 1, 1}, 0},
      {{0, 479, 1, 0}, {0, 0, 1, 0}, 0},
      {{2000}, {4}, 80},
      {std::vector<std::size_t>(15, 512), {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.pieces));
    auto d = load_denoiser(fixture("scale_count.onnx"));
    ASSERT_EQ(d.state(), std::vector<float>(kDenoiserStateSize, 0.0f));
    const std::size_t total = std::accumulate(c.pieces.begin(), c.pieces.end(), std::size_t{0});
    const auto input = ramp(total, 1.0f);
    std::vector<float> output;
    std::size_t pos = 0, hops = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      const auto got = d.denoise_samples(std::span<const float>(input).subspan(pos, c.pieces[i]), 100.0f);
      EXPECT_EQ(got.size(), c.hops_per_call[i] * kDenoiserHopSize) << "call " << i;
      output.insert(output.end(), got.begin(), got.end());
      pos += c.pieces[i];
      hops += c.hops_per_call[i];
    }
    EXPECT_EQ(d.buffered(), c.buffered_after);
    EXPECT_EQ(output, expected_hops(input, hops));
    EXPECT_EQ(d.state()[0], static_cast<float>(hops)) << "the model ran once per hop";
    if (hops > 0) {
      EXPECT_EQ(d.state()[1], 100.0f) << "the attenuation limit reaches the model";
    }
  }
}

// An open input length alone does not make a model take many hops per run: only the
// metadata our generator writes does. The fixtures count their runs in state[0].
TEST(Denoiser, ManyHopsPerRunOnlyForAModelThatSaysSo) {
  struct Case {
    const char* model;
    float runs;
  };
  for (const auto& c : {Case{"open_length.onnx", 5.0f}, Case{"open_length_many.onnx", 1.0f},
                        Case{"scale_count.onnx", 5.0f}}) {
    SCOPED_TRACE(c.model);
    auto d = load_denoiser(fixture(c.model));
    const auto input = ramp(2500, 1.0f);
    EXPECT_EQ(d.denoise_samples(input, 100.0f), expected_hops(input, 5));
    EXPECT_EQ(d.state()[0], c.runs);
    EXPECT_EQ(d.buffered(), 100u);
  }
}

TEST(Denoiser, FrameOfWrongLengthFailsAndKeepsState) {
  auto d = load_denoiser(fixture("scale_count.onnx"));
  d.denoise_frame(ramp(480), 100.0f);
  for (const std::size_t n : {512u, 479u, 0u, 960u}) {
    try {
      d.denoise_frame(ramp(n), 100.0f);
      ADD_FAILURE() << n;
    } catch (const DspError& e) {
      EXPECT_EQ(std::string(e.what()), "Expected frame of size 480, got " + std::to_string(n));
    }
  }
  EXPECT_EQ(d.state()[0], 1.0f);
  EXPECT_EQ(d.denoise_frame(ramp(480, 7.0f), 100.0f), expected_hops(ramp(480, 7.0f), 1));
  EXPECT_EQ(d.state()[0], 2.0f);
}

// A model whose outputs cannot be taken: the error is thrown, the state stays, the
// failing hop stays buffered and nothing of the call's output is returned.
TEST(Denoiser, ModelFailureLeavesStateAndBuffer) {
  struct Case {
    const char* model;
    const char* error_part;
  };
  for (const auto& c : {Case{"missing_output.onnx", "new_states"},
                        Case{"int_states.onnx", "Output new_states is not a float tensor"}}) {
    SCOPED_TRACE(c.model);
    auto d = load_denoiser(fixture(c.model));
    try {
      d.denoise_samples(ramp(1000), 100.0f);
      ADD_FAILURE() << "no error";
    } catch (const DspError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
    EXPECT_EQ(d.state(), std::vector<float>(kDenoiserStateSize, 0.0f));
    EXPECT_EQ(d.buffered(), 1000u);
  }
}

// The state is whatever the model gave back last, whatever its length.
TEST(Denoiser, StateTakesTheLengthTheModelGivesBack) {
  auto d = load_denoiser(fixture("short_state.onnx"));
  const auto input = ramp(1440, 3.0f);
  EXPECT_EQ(d.denoise_samples(input, 40.0f), expected_hops(input, 3));
  EXPECT_EQ(d.state(), (std::vector<float>{3.0f, 40.0f}));
  EXPECT_EQ(d.denoise_frame(ramp(480), 40.0f), expected_hops(ramp(480), 1));
  EXPECT_EQ(d.state(), (std::vector<float>{4.0f, 40.0f}));
}

TEST(Denoiser, LoadFailsWithRuntimeText) {
  const auto dir = std::filesystem::temp_directory_path() / ("harkwell_denoiser_load_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto garbage = dir / "garbage.onnx";
  std::ofstream(garbage) << "not a model";
  for (const auto& path : {(dir / "absent.onnx").string(), garbage.string()}) {
    SCOPED_TRACE(path);
    try {
      load_denoiser(path);
      ADD_FAILURE() << "loaded";
    } catch (const DspError& e) {
      EXPECT_GT(std::string(e.what()).size(), 10u);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace harkwell::dsp

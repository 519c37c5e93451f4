// The optimized-graph cache behind model loading: later loads read the saved graph and give the
// same results, a changed model or a broken cache file is never trusted, a cache that cannot be
// written only costs time.
#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech_model/model.h"
#include "tests/speech_model/test_support.h"

namespace harkwell::speech {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  std::sort(out.begin(), out.end());
  return out;
}

ExecutionConfig cached_in(const fs::path& folder) {
  ExecutionConfig c;
  c.graph_cache = folder;
  return c;
}

ExecutionConfig uncached() { return cached_in({}); }

// "foxtrot kilo" (TDT) / "delta golf" (CTC) with timings: enough to tell a model's output.
std::string transcript(SpeechModel model) {
  const std::vector<float> audio = testing::tone_sequence({{0, 0.5f}, {1000, 0.4f}, {0, 0.5f}, {3000, 0.4f}, {0, 0.5f}});
  TranscriptionResult r = transcribe_samples(model, audio, 16000);
  std::string s = r.text;
  for (const TimedToken& t : r.tokens) s += fmt::format("|{}@{}-{}", t.text, t.start, t.end);
  return s;
}

struct Flavour {
  const char* name;
  fs::path (*fixture)();
  SpeechModel (*load)(const fs::path&, std::optional<ExecutionConfig>);
  std::size_t sessions;
};

const Flavour kFlavours[] = {
    {"tdt", testing::tdt_fixture, [](const fs::path& p, std::optional<ExecutionConfig> c) { return load_tdt_model(p, c); }, 2},
    {"ctc", testing::ctc_fixture, [](const fs::path& p, std::optional<ExecutionConfig> c) { return load_ctc_model(p, c); }, 1},
};

TEST(GraphCacheTest, LaterLoadsReadTheSavedGraphAndTranscribeTheSame) {
  for (const Flavour& f : kFlavours) {
    SCOPED_TRACE(f.name);
    ScratchDir cache;
    const std::string expected = transcript(f.load(f.fixture(), uncached()));
    EXPECT_EQ(transcript(f.load(f.fixture(), cached_in(cache.path()))), expected);
    const std::vector<fs::path> saved = entries(cache.path());
    ASSERT_EQ(saved.size(), f.sessions);
    std::vector<fs::file_time_type> written;
    for (const fs::path& p : saved) {
      ASSERT_TRUE(fs::is_regular_file(p / "graph.ort")) << p;
      written.push_back(fs::last_write_time(p / "graph.ort"));
    }
    for (int i = 0; i < 2; ++i) EXPECT_EQ(transcript(f.load(f.fixture(), cached_in(cache.path()))), expected);
    EXPECT_EQ(entries(cache.path()), saved);  // read, not written again
    for (std::size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(fs::last_write_time(saved[i] / "graph.ort"), written[i]);
  }
}

// A model replaced in place (same path) must not run from the old model's graph.
TEST(GraphCacheTest, AChangedModelFileIsOptimizedAgain) {
  ScratchDir model, cache;
  model.copy(testing::ctc_fixture() / "model.onnx", "model.onnx");
  model.copy(testing::ctc_fixture() / "tokenizer.json", "tokenizer.json");
  EXPECT_EQ(transcript(load_ctc_model(model.path(), cached_in(cache.path()))),
            transcript(load_ctc_model(testing::ctc_fixture(), uncached())));
  const std::vector<fs::path> before = entries(cache.path());
  ASSERT_EQ(before.size(), 1u);

  // Same path, other network: logits for a batch of two, which the runner refuses.
  fs::copy_file(testing::variant("ctc_batch2.onnx"), model.path() / "model.onnx", fs::copy_options::overwrite_existing);
  std::string expected_error;
  try {
    transcript(load_ctc_model(model.path(), uncached()));
  } catch (const SpeechModelError& e) {
    expected_error = e.what();
  }
  ASSERT_FALSE(expected_error.empty());
  try {
    transcript(load_ctc_model(model.path(), cached_in(cache.path())));
    ADD_FAILURE() << "the old model's graph was used";
  } catch (const SpeechModelError& e) {
    EXPECT_EQ(e.what(), expected_error);
  }
  const std::vector<fs::path> after = entries(cache.path());
  ASSERT_EQ(after.size(), 1u);  // the stale entry is gone
  EXPECT_NE(after, before);
}

TEST(GraphCacheTest, ABrokenCacheFileIsIgnoredAndWrittenAgain) {
  const struct {
    const char* name;
    void (*spoil)(const fs::path& entry);
  } cases[] = {
      {"cut short", [](const fs::path& e) { fs::resize_file(e, fs::file_size(e) / 2); }},
      {"garbage of the recorded size",
       [](const fs::path& e) {
         const auto size = fs::file_size(e);
         std::ofstream(e, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
       }},
      {"empty", [](const fs::path& e) { std::ofstream(e, std::ios::trunc); }},
  };
  const std::string expected = transcript(load_tdt_model(testing::tdt_fixture(), uncached()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir cache;
    transcript(load_tdt_model(testing::tdt_fixture(), cached_in(cache.path())));
    const std::vector<fs::path> saved = entries(cache.path());
    ASSERT_EQ(saved.size(), 2u);
    std::vector<uintmax_t> sizes;
    for (const fs::path& p : saved) {
      sizes.push_back(fs::file_size(p / "graph.ort"));
      c.spoil(p / "graph.ort");
    }
    EXPECT_EQ(transcript(load_tdt_model(testing::tdt_fixture(), cached_in(cache.path()))), expected);
    ASSERT_EQ(entries(cache.path()), saved);  // the same entries, whole again
    for (std::size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(fs::file_size(saved[i] / "graph.ort"), sizes[i]);
  }
}

// A writer that died leaves its temporary folder (as large as the model): the next writer of
// that model removes it, and keeps those of writers still running.
TEST(GraphCacheTest, ADeadWritersLeftoversAreRemoved) {
  ScratchDir cache;
  const fs::path model = testing::ctc_fixture() / "model.onnx";
  const auto name = ort::cache_name(model, {4, 1});
  ASSERT_TRUE(name);
  const fs::path dead = cache.path() / (*name + ".tmp-999999999-0");
  const fs::path running = cache.path() / (*name + ".tmp-" + std::to_string(getpid()) + "-77");
  for (const fs::path& p : {dead, running}) {
    fs::create_directories(p);
    std::ofstream(p / "graph.ort") << "partial";
  }
  ExecutionConfig config = cached_in(cache.path());
  config.intra_threads = 4;
  config.inter_threads = 1;
  load_ctc_model(testing::ctc_fixture(), config);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_EQ(entries(cache.path()).size(), 2u);  // the entry and the running writer's folder
}

TEST(GraphCacheTest, AnUnwritableCacheFolderStillLoads) {
  ScratchDir scratch;
  const fs::path file = scratch.write("not-a-folder", "x");
  EXPECT_EQ(transcript(load_ctc_model(testing::ctc_fixture(), cached_in(file / "cache"))),
            transcript(load_ctc_model(testing::ctc_fixture(), uncached())));
}

TEST(GraphCacheTest, TheCacheKeyFollowsTheFileAndTheSettings) {
  ScratchDir dir;
  const fs::path model = dir.copy(testing::ctc_fixture() / "model.onnx", "model.onnx");
  const ort::SessionSettings one{1, 1}, four{4, 1};
  const auto name = ort::cache_name(model, one);
  ASSERT_TRUE(name);
  EXPECT_EQ(ort::cache_name(model, one), name);
  EXPECT_NE(ort::cache_name(model, four), name);
  const auto same_path = name->substr(0, name->find('-'));
  fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(5));
  const auto touched = ort::cache_name(model, one);
  ASSERT_TRUE(touched);
  EXPECT_NE(touched, name);
  EXPECT_EQ(touched->substr(0, touched->find('-')), same_path);
  EXPECT_FALSE(ort::cache_name(dir.path() / "missing.onnx", one));
}

}  // namespace
}  // namespace harkwell::speech

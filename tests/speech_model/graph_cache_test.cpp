// The optimized-graph cache behind model loading: later loads read the saved graph and give the
// same results, a changed model or a damaged, cut or swapped entry is never trusted, entries of
// models gone or replaced go, the folder stays within its bound, two settings of one model keep
// an entry each, a cache that cannot be written only costs time.
#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech_model/model.h"
#include "speech_model/ort_util.h"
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

// The decoder and joint network runs at every step of the decoding: its session takes weights
// packed at load, and so gives a plain load's bits, where the encoder's reads them in place.
// A later load while graphs are kept packs into the memory the earlier one gave back.
TEST(GraphCacheTest, TheDecodersSessionGivesAPlainLoadsBits) {
  ScratchDir folder, cache;
  folder.copy(testing::tdt_fixture() / "encoder-model.onnx", "encoder-model.onnx");
  folder.copy(testing::tdt_fixture() / "vocab.txt", "vocab.txt");
  const fs::path decoder = folder.copy(testing::variant("decoder_joint_dense.onnx"), "decoder_joint-model.onnx");
  const ort::KeepGraphsMapped keep;
  load_tdt_model(folder.path(), cached_in(cache.path()));  // writes the entries, gives its memory back
  SpeechModel cached = load_tdt_model(folder.path(), cached_in(cache.path()));
  SpeechModel plain = load_tdt_model(folder.path(), uncached());

  const ort::SessionSettings settings{4, 1};
  std::vector<fs::path> expected{
      cache.path() / *ort::cache_name(decoder, settings, ort::kCachedManyRuns),
      cache.path() / *ort::cache_name(folder.path() / "encoder-model.onnx", settings, ort::kCached)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(cache.path()), expected);

  // The logits' bit patterns for one frame.
  const auto logits = [](SpeechModel& model, const std::vector<float>& frame) {
    Ort::Session& session = std::get<TdtModel>(model.impl().model).decoder_joint;
    std::vector<float> state(2 * 640, 0.0f);
    int32_t target = 8192, length = 1;
    const std::array<int64_t, 3> frame_shape{1, 16, 1}, state_shape{2, 1, 640};
    const std::array<int64_t, 2> target_shape{1, 1};
    const std::array<int64_t, 1> length_shape{1};
    std::array<Ort::Value, 5> inputs{
        Ort::Value::CreateTensor<float>(cpu_memory(), const_cast<float*>(frame.data()), frame.size(),
                                        frame_shape.data(), 3),
        Ort::Value::CreateTensor<int32_t>(cpu_memory(), &target, 1, target_shape.data(), 2),
        Ort::Value::CreateTensor<int32_t>(cpu_memory(), &length, 1, length_shape.data(), 1),
        Ort::Value::CreateTensor<float>(cpu_memory(), state.data(), state.size(), state_shape.data(), 3),
        Ort::Value::CreateTensor<float>(cpu_memory(), state.data(), state.size(), state_shape.data(), 3)};
    static constexpr std::array<const char*, 5> kIn{"encoder_outputs", "targets", "target_length",
                                                    "input_states_1", "input_states_2"};
    static constexpr std::array<const char*, 1> kOut{"outputs"};
    const std::vector<Ort::Value> out = run_session(session, kIn, inputs, kOut);
    std::vector<std::uint32_t> bits;
    for (float v : float_tensor(out[0]).values) bits.push_back(std::bit_cast<std::uint32_t>(v));
    return bits;
  };
  const struct {
    const char* name;
    float first, step;
  } frames[] = {{"rising", -1.0f, 0.13f}, {"falling", 2.5f, -0.31f}, {"small", 1e-3f, 7e-4f}};
  for (const auto& f : frames) {
    SCOPED_TRACE(f.name);
    std::vector<float> frame(16);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = f.first + f.step * static_cast<float>(i);
    EXPECT_EQ(logits(cached, frame), logits(plain, frame));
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

ino_t inode(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_ino;
}

void flip_byte(const fs::path& file, uintmax_t at) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(at));
  const char c = static_cast<char>(f.get());
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(c ^ 0x01));
}

// Same-size damage that still parses is the case a size check misses: it gave other words.
TEST(GraphCacheTest, ADamagedCutOrSwappedEntryIsRemovedAndWrittenAgain) {
  const struct {
    const char* name;
    void (*spoil)(const std::vector<fs::path>& entries);  // the TDT model's two entries
    std::array<bool, 2> spoilt;                             // which of them it damages
  } cases[] = {
      {"cut short", [](const std::vector<fs::path>& e) {
         for (const fs::path& p : e) fs::resize_file(p / "graph.ort", fs::file_size(p / "graph.ort") / 2);
       }, {true, true}},
      {"garbage of the recorded size",
       [](const std::vector<fs::path>& e) {
         for (const fs::path& p : e) {
           const auto size = fs::file_size(p / "graph.ort");
           std::ofstream(p / "graph.ort", std::ios::binary | std::ios::trunc) << std::string(size, 'x');
         }
       }, {true, true}},
      {"empty", [](const std::vector<fs::path>& e) { std::ofstream(e[0] / "graph.ort", std::ios::trunc); }, {true, false}},
      {"one bit in the middle",
       [](const std::vector<fs::path>& e) {
         for (const fs::path& p : e) flip_byte(p / "graph.ort", fs::file_size(p / "graph.ort") / 2);
       }, {true, true}},
      {"one bit of the last byte",
       [](const std::vector<fs::path>& e) {
         for (const fs::path& p : e) flip_byte(p / "graph.ort", fs::file_size(p / "graph.ort") - 1);
       }, {true, true}},
      {"graphs swapped between entries",
       [](const std::vector<fs::path>& e) {
         fs::rename(e[0] / "graph.ort", e[0] / "other");
         fs::rename(e[1] / "graph.ort", e[0] / "graph.ort");
         fs::rename(e[0] / "other", e[1] / "graph.ort");
       }, {true, true}},
      {"entries swapped by name",
       [](const std::vector<fs::path>& e) {
         fs::rename(e[0], e[0].string() + ".x");
         fs::rename(e[1], e[0]);
         fs::rename(e[0].string() + ".x", e[1]);
       }, {true, true}},
      {"record missing", [](const std::vector<fs::path>& e) { fs::remove(e[1] / "entry.txt"); }, {false, true}},
      {"record's digest changed",
       [](const std::vector<fs::path>& e) {
         std::ifstream in(e[0] / "entry.txt", std::ios::binary);
         std::string text((std::istreambuf_iterator<char>(in)), {});
         const auto at = text.find("graph ");
         text[text.find(' ', at + 6) + 1] ^= 0x01;
         std::ofstream(e[0] / "entry.txt", std::ios::binary | std::ios::trunc) << text;
       }, {true, false}},
  };
  const std::string expected = transcript(load_tdt_model(testing::tdt_fixture(), uncached()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir cache;
    transcript(load_tdt_model(testing::tdt_fixture(), cached_in(cache.path())));
    const std::vector<fs::path> saved = entries(cache.path());
    ASSERT_EQ(saved.size(), 2u);
    std::vector<uintmax_t> sizes;
    for (const fs::path& p : saved) sizes.push_back(fs::file_size(p / "graph.ort"));
    c.spoil(saved);
    std::vector<std::pair<ino_t, fs::file_time_type>> spoilt;
    for (const fs::path& p : saved) spoilt.emplace_back(inode(p / "graph.ort"), fs::last_write_time(p / "graph.ort"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(transcript(load_tdt_model(testing::tdt_fixture(), cached_in(cache.path()))), expected);
    ASSERT_EQ(entries(cache.path()), saved);  // the same entries, whole again
    for (std::size_t i = 0; i < saved.size(); ++i) {
      EXPECT_EQ(fs::file_size(saved[i] / "graph.ort"), sizes[i]);
      const bool rewritten = std::pair(inode(saved[i] / "graph.ort"), fs::last_write_time(saved[i] / "graph.ort")) != spoilt[i];
      EXPECT_EQ(rewritten, c.spoilt[i]) << i;
    }
    EXPECT_EQ(transcript(load_tdt_model(testing::tdt_fixture(), cached_in(cache.path()))), expected);
  }
}

// The check is made on what is read: damage after a load that proved the entry is seen at the
// next load of the same process, also while the graphs are kept mapped between loads.
TEST(GraphCacheTest, DamageBetweenTwoLoadsOfOneProcessIsSeen) {
  for (const bool keeping : {false, true}) {
    SCOPED_TRACE(keeping ? "kept mapped" : "mapped at each load");
    std::optional<ort::KeepGraphsMapped> keep;
    if (keeping) keep.emplace();
    ScratchDir cache;
    const std::string expected = transcript(load_ctc_model(testing::ctc_fixture(), uncached()));
    EXPECT_EQ(transcript(load_ctc_model(testing::ctc_fixture(), cached_in(cache.path()))), expected);
    EXPECT_EQ(transcript(load_ctc_model(testing::ctc_fixture(), cached_in(cache.path()))), expected);
    const std::vector<fs::path> saved = entries(cache.path());
    ASSERT_EQ(saved.size(), 1u);
    const fs::path graph = saved[0] / "graph.ort";
    const auto written = fs::last_write_time(graph);
    flip_byte(graph, fs::file_size(graph) / 3);
    fs::last_write_time(graph, written);  // the modification time put back; the change time cannot be
    EXPECT_EQ(transcript(load_ctc_model(testing::ctc_fixture(), cached_in(cache.path()))), expected);
    EXPECT_NE(fs::last_write_time(graph), written);  // written again
  }
}

// A keeper's loads take the earlier load's mapping of an unchanged graph and map a changed one
// afresh; without a keeper, or once the last keeper is gone, a mapping ends with its sessions.
TEST(GraphCacheTest, KeptMappingsServeLaterLoadsOfTheUnchangedGraphOnly) {
  ScratchDir cache;
  const fs::path model = testing::ctc_fixture() / "model.onnx";
  const ort::SessionSettings settings{1, 1};
  std::weak_ptr<const ort::MappedFile> unkept;
  { unkept = ort::open_session(model, settings, cache.path()).bytes; }
  EXPECT_TRUE(unkept.expired());

  std::weak_ptr<const ort::MappedFile> first, changed;
  {
    std::optional<ort::KeepGraphsMapped> outer(std::in_place);
    {
      const ort::KeepGraphsMapped inner;
      { first = ort::open_session(model, settings, cache.path()).bytes; }
      ASSERT_FALSE(first.expired());
      ort::Session again = ort::open_session(model, settings, cache.path());
      EXPECT_EQ(again.bytes, first.lock());
    }
    EXPECT_FALSE(first.expired());  // another keeper remains

    std::shared_ptr<const ort::MappedFile> before = first.lock();
    const fs::path graph = cache.path() / *ort::cache_name(model, settings) / "graph.ort";
    ::utimensat(AT_FDCWD, graph.c_str(), nullptr, 0);  // a new change time: the file may differ
    ort::Session after = ort::open_session(model, settings, cache.path());
    EXPECT_NE(after.bytes, before);
    changed = after.bytes;
    before.reset();
    EXPECT_EQ(transcript(load_ctc_model(testing::ctc_fixture(), cached_in(cache.path()))),
              transcript(load_ctc_model(testing::ctc_fixture(), uncached())));
    outer.reset();
    EXPECT_FALSE(changed.expired());  // its session still reads it
  }
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(changed.expired());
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

TEST(GraphCacheTest, TheCacheKeyFollowsTheFileTheSettingsAndTheMode) {
  ScratchDir dir;
  const fs::path model = dir.copy(testing::ctc_fixture() / "model.onnx", "model.onnx");
  const ort::SessionSettings one{1, 1}, four{4, 1}, two_inter{1, 2};
  const auto name = ort::cache_name(model, one);
  ASSERT_TRUE(name);
  EXPECT_EQ(ort::cache_name(model, one), name);
  EXPECT_EQ(ort::cache_name(dir.path() / "." / "model.onnx", one), name);
  EXPECT_NE(ort::cache_name(model, four), name);
  EXPECT_NE(ort::cache_name(model, two_inter), name);
  EXPECT_NE(ort::cache_name(model, one, ort::LoadMode::OrtCacheMapped), name);
  EXPECT_NE(ort::cache_name(dir.copy(model, "other.onnx"), one), name);
  fs::last_write_time(model, fs::last_write_time(model) + std::chrono::seconds(5));
  EXPECT_NE(ort::cache_name(model, one), name);
  EXPECT_FALSE(ort::cache_name(dir.path() / "missing.onnx", one));
}

// Two settings of one model used in turn must not evict each other (each rewrite of a real-size
// model costs seconds).
TEST(GraphCacheTest, TwoSettingsOfOneModelKeepAnEntryEach) {
  ScratchDir cache;
  ExecutionConfig one = cached_in(cache.path()), four = cached_in(cache.path());
  one.intra_threads = 1;
  four.intra_threads = 4;
  const std::string expected = transcript(load_ctc_model(testing::ctc_fixture(), uncached()));
  EXPECT_EQ(transcript(load_ctc_model(testing::ctc_fixture(), one)), expected);
  EXPECT_EQ(transcript(load_ctc_model(testing::ctc_fixture(), four)), expected);
  const std::vector<fs::path> saved = entries(cache.path());
  ASSERT_EQ(saved.size(), 2u);
  std::vector<fs::file_time_type> written;
  for (const fs::path& p : saved) written.push_back(fs::last_write_time(p / "graph.ort"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(transcript(load_ctc_model(testing::ctc_fixture(), one)), expected);
    EXPECT_EQ(transcript(load_ctc_model(testing::ctc_fixture(), four)), expected);
  }
  EXPECT_EQ(entries(cache.path()), saved);
  for (std::size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(fs::last_write_time(saved[i] / "graph.ort"), written[i]);
}

// Updates of a large model must not leave copies of it behind.
TEST(GraphCacheTest, EntriesOfModelsGoneOrReplacedAreRemoved) {
  ScratchDir models, cache;
  const fs::path gone = models.copy(testing::ctc_fixture() / "model.onnx", "gone.onnx");
  const fs::path replaced = models.copy(testing::ctc_fixture() / "model.onnx", "replaced.onnx");
  const fs::path kept = models.copy(testing::ctc_fixture() / "model.onnx", "kept.onnx");
  const fs::path next = models.copy(testing::ctc_fixture() / "model.onnx", "next.onnx");
  const ort::SessionSettings settings{1, 1};
  for (const fs::path& m : {gone, replaced, kept}) ort::open_session(m, settings, cache.path());
  ASSERT_EQ(entries(cache.path()).size(), 3u);
  fs::remove(gone);
  fs::copy_file(testing::variant("ctc_batch2.onnx"), replaced, fs::copy_options::overwrite_existing);
  ort::open_session(next, settings, cache.path());
  std::vector<fs::path> expected{cache.path() / *ort::cache_name(kept, settings),
                                 cache.path() / *ort::cache_name(next, settings)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(cache.path()), expected);
}

// The least recently used entries go first once the folder would exceed its bound; the entry
// just written stays even alone above it.
TEST(GraphCacheTest, TheFolderStaysWithinItsBoundLeastRecentlyUsedOut) {
  ScratchDir models, cache;
  std::vector<fs::path> files;
  for (const char* name : {"a.onnx", "b.onnx", "c.onnx", "d.onnx"})
    files.push_back(models.copy(testing::ctc_fixture() / "model.onnx", name));
  const ort::SessionSettings settings{1, 1};
  auto name_of = [&](int i) { return cache.path() / *ort::cache_name(files[i], settings); };
  auto bytes_of = [](const fs::path& entry) {
    return fs::file_size(entry / "graph.ort") + fs::file_size(entry / "entry.txt");
  };
  ort::open_session(files[0], settings, cache.path());
  const uintmax_t entry = bytes_of(name_of(0));
  const uintmax_t bound = entry * 5 / 2;  // room for two entries
  auto open = [&](int i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // distinct use times
    ort::open_session(files[i], settings, cache.path(), ort::kCached, bound);
  };
  open(1);
  open(0);  // a used again: b is now the least recently used
  open(2);
  std::vector<fs::path> expected{name_of(0), name_of(2)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(cache.path()), expected);

  ort::open_session(files[3], settings, cache.path(), ort::kCached, entry / 2);
  EXPECT_EQ(entries(cache.path()), std::vector<fs::path>{name_of(3)});
}

}  // namespace
}  // namespace harkwell::speech

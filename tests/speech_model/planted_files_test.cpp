// What a model load opens is never waited on: a FIFO where the vocabulary, a tokenizer file, a
// model graph or an entry of the optimized-graph cache is expected is refused at once; a link
// in our own cache is not followed.
#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>

#include <functional>
#include <string>

#include "platform/ort/graph_cache.h"
#include "platform/ort/mapped_file.h"
#include "platform/ort/session.h"
#include "platform/tokenizer/tokenizer.h"
#include "speech_model/model.h"
#include "tests/speech_model/test_support.h"
#include "tests/support/planted.h"

namespace harkwell::speech {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;
using test_support::plant_fifo;
using test_support::without_waiting_on;

// "refused: <text>", or "accepted" when the call took the FIFO as a file.
std::string outcome(const std::function<bool()>& accepted) {
  try {
    return accepted() ? "accepted" : "refused";
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST(PlantedModelFiles, AFifoIsRefusedAtOnce) {
  ScratchDir dir;
  const fs::path fifo = dir.path() / "planted";
  fs::create_directories(dir.path() / "entry");
  const fs::path record_fifo = dir.path() / "entry" / "entry.txt";
  struct Case {
    const char* name;
    fs::path at;
    std::function<bool()> call;
    const char* refusal;  // what the refusal says
  };
  const Case cases[] = {
      {"the vocabulary", fifo, [&] { parse_vocab(fifo); return true; },
       "Failed to open vocab file: Invalid argument (os error 22)"},
      {"a tokenizer file", fifo, [&] { tok::Tokenizer::from_file(fifo); return true; }, "cannot open tokenizer file"},
      {"a model graph", fifo, [&] { ort::open_session(fifo, {}, {}, ort::LoadMode::Plain); return true; },
       "not a regular file"},
      {"a model graph through the cache", fifo,
       [&] { ort::open_session(fifo, {}, dir.path() / "cache"); return true; }, "not a regular file"},
      {"a cached graph", fifo, [&] { return ort::MappedFile::open(fifo) != nullptr; }, "refused"},
      {"a cache entry's record", record_fifo, [&] { return ort::graph_cache::read_record(dir.path() / "entry").has_value(); },
       "refused"},
  };
  plant_fifo(fifo);
  plant_fifo(record_fifo);
  for (const auto& c : cases) {
    const std::string got = without_waiting_on(c.at, [&] { return outcome(c.call); }, c.name);
    EXPECT_NE(got.find(c.refusal), std::string::npos) << c.name << ": " << got;
  }
}

TEST(PlantedModelFiles, TheGraphCacheFollowsNoLink) {
  ScratchDir dir;
  const fs::path real = dir.write("graph.ort", std::string(64, 'x'));
  fs::create_directories(dir.path() / "entry");
  fs::create_symlink(real, dir.path() / "entry" / "graph.ort");
  EXPECT_EQ(ort::MappedFile::open(dir.path() / "entry" / "graph.ort"), nullptr);
  EXPECT_NE(ort::MappedFile::open(real), nullptr);
}

}  // namespace
}  // namespace harkwell::speech

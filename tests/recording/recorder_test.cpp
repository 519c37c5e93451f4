/*
 * Runs the recorder's open, append and finalize calls as tasks on a four-worker runtime and checks
 * their answers and the files they leave. The calls share one RecorderState, which keeps the open
 * writers and gives out turns for each path. A call gets its turn when its task is created, not
 * when it starts to run, so the calls for one file keep their order whichever worker is first. A
 * finished file is a 68-byte header followed by 32-bit float samples, with its sizes at bytes 4
 * and 64.
 */
#include "src/recording/recorder_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <random>

#include "tests/recording/wav_check.h"

namespace harkwell::recording {
namespace {

using testing::float_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::u32_at;

// The tasks work on *state_ by reference, so a test that submits one has to wait for its answer
// before the fixture is destroyed. The helpers use block_on, so each of their calls has finished
// when it returns.
class Recorder : public ::testing::Test {
 protected:
  rt::Runtime runtime_{rt::RuntimeOptions{4}};
  std::shared_ptr<RecorderState> state_ = new_recorder_state();
  TempDir dir_;

  CommandResult run(rt::Task<CommandResult> task) { return runtime_.block_on(std::move(task)); }
  CommandResult init(const std::string& p) { return run(initialize_audio_file(*state_, p)); }
  CommandResult append(const std::string& p, std::vector<std::uint8_t> bytes) {
    return run(append_audio_data(*state_, p, std::move(bytes)));
  }
  CommandResult finalize(const std::string& p) { return run(finalize_audio_file(*state_, p)); }
};

TEST_F(Recorder, AnswersAndErrorTexts) {
  const auto mic = dir_.file("deep/er/mic.wav");  // folders are created
  const auto never = dir_.file("never.wav");
  // A plain file where a folder is needed, and below a folder where a file is needed, provoke the
  // two system errors at the end of the table.
  std::ofstream(dir_.file("plain")) << "x";
  std::filesystem::create_directory(dir_.file("folder.wav"));

  struct Case {
    std::string what;
    std::function<CommandResult()> call;
    CommandResult expected;
  };
  // The order of the rows matters: later ones rely on what earlier ones opened or closed. The
  // calls sit in lambdas, so nothing runs while the table is built.
  const std::vector<Case> cases = {
      {"append before open", [&] { return append(never, {1, 2, 3, 4}); },
       CommandResult::fail("No active recording found for file: " + never)},
      {"finalize before open", [&] { return finalize(never); },
       CommandResult::fail("No active recording found for file: " + never)},
      {"open", [&] { return init(mic); }, CommandResult::text("Initialized audio file: " + mic)},
      {"append", [&] { return append(mic, {0, 0, 0x80, 0x3F}); }, CommandResult::null()},
      {"empty append", [&] { return append(mic, {}); }, CommandResult::null()},
      {"finalize", [&] { return finalize(mic); }, CommandResult::text("Audio saved successfully: " + mic)},
      {"finalize again", [&] { return finalize(mic); }, CommandResult::fail("No active recording found for file: " + mic)},
      {"append after close", [&] { return append(mic, {1, 2, 3, 4}); },
       CommandResult::fail("No active recording found for file: " + mic)},
      {"folder blocked by a file", [&] { return init(dir_.file("plain/mic.wav")); },
       CommandResult::fail("Failed to create directory: Not a directory")},
      {"path is a folder", [&] { return init(dir_.file("folder.wav")); },
       CommandResult::fail("Failed to create WAV writer: Is a directory")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;

  auto bytes = read_bytes(mic);
  // The header's 68 bytes plus one 4-byte float; the empty append and the one after the close
  // added nothing. The size at byte 4 leaves out the first 8 bytes, hence 64.
  ASSERT_EQ(bytes.size(), 72u);
  EXPECT_EQ(u32_at(bytes, 4), 64u);
  EXPECT_EQ(u32_at(bytes, 64), 4u);
  // The two failed opens must not leave an entry behind either.
  EXPECT_TRUE(state_->wav_writers.empty());
}

// Files never finalized hold descriptors: past the bound a new file fails clearly and is not
// created, an open one may be opened again, and a finalized one makes room.
TEST_F(Recorder, OpenMicrophoneFilesAreBounded) {
  std::size_t opened = 0;
  CommandResult refused = CommandResult::null();
  // Stops at the first refusal: mic-0 to mic-15 open, and mic-16 is turned away. The limit of 40
  // just ends the loop if the bound is missing.
  for (int i = 0; i < 40 && refused.ok; ++i) {
    auto r = init(dir_.file("mic-" + std::to_string(i) + ".wav"));
    if (r.ok) ++opened;
    else refused = r;
  }
  EXPECT_EQ(opened, kMaxOpenWavWriters);
  EXPECT_EQ(refused, CommandResult::fail("Failed to create WAV writer: too many microphone files open (16): "
                                         "finalize one first"));
  // The bound has to be checked before the file is created, or a refused call would leave an empty
  // file.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("mic-16.wav")));
  // mic-3 already has a writer, which is replaced, so the number of open files stays at 16.
  EXPECT_TRUE(init(dir_.file("mic-3.wav")).ok) << "an open file may be opened again";
  ASSERT_TRUE(finalize(dir_.file("mic-0.wav")).ok);
  EXPECT_TRUE(init(dir_.file("mic-16.wav")).ok);
  // mic-0 is closed already and mic-16 took its place, so 1 to 16 are exactly the files still
  // open.
  for (std::size_t i = 1; i <= 16; ++i) finalize(dir_.file("mic-" + std::to_string(i) + ".wav"));
  EXPECT_TRUE(state_->wav_writers.empty());
}

TEST_F(Recorder, PathWithoutFolderIsCreatedInTheCurrentFolder) {
  const auto old = std::filesystem::current_path();
  // The current folder belongs to the whole process. Until it is restored the checks are EXPECTs,
  // since a failing ASSERT would return early and leave later tests in a folder that is about to
  // go.
  std::filesystem::current_path(dir_.path());
  EXPECT_EQ(init("bare.wav"), CommandResult::text("Initialized audio file: bare.wav"));
  // Little-endian floats 0.0 and 1.0, then two bytes that make no full sample and are dropped: 68
  // + 8 = 76.
  EXPECT_EQ(append("bare.wav", {0, 0, 0, 0, 0, 0, 0x80, 0x3F, 7, 7}), CommandResult::null());
  EXPECT_EQ(finalize("bare.wav").ok, true);
  std::filesystem::current_path(old);
  auto bytes = read_bytes(dir_.path() / "bare.wav");
  ASSERT_EQ(bytes.size(), 76u) << "10 byte values are 2 samples";
  EXPECT_EQ(testing::samples_after_header(bytes), (std::vector<float>{0.0f, 1.0f}));
}

TEST_F(Recorder, ReopeningStartsTheFileAnewWithoutTheOldWritersBytes) {
  const auto mic = dir_.file("mic.wav");
  std::vector<float> old_samples(3000, 0.25f);  // part flushed, part still buffered
  std::vector<float> new_samples = {0.5f, -0.5f, 0.75f};
  ASSERT_TRUE(init(mic).ok);
  ASSERT_TRUE(append(mic, float_bytes(old_samples)).ok);
  // The first writer is still open here and may hold unwritten samples. Replacing it must not let
  // them reach the new file.
  EXPECT_EQ(init(mic), CommandResult::text("Initialized audio file: " + mic));
  ASSERT_TRUE(append(mic, float_bytes(new_samples)).ok);
  ASSERT_TRUE(finalize(mic).ok);

  auto bytes = read_bytes(mic);
  // Three floats make 12 data bytes. Any of the old 12000 would show up in the length, the size
  // fields or the samples.
  ASSERT_EQ(bytes.size(), 68u + 12u);
  EXPECT_EQ(u32_at(bytes, 4), 72u);
  EXPECT_EQ(u32_at(bytes, 64), 12u);
  EXPECT_EQ(testing::samples_after_header(bytes), new_samples);
}

TEST_F(Recorder, CallsForOneFileTakeEffectInArrivalOrder) {
  // The dispatcher receives the calls in order and starts a task for each; here the tasks
  // are started in a scrambled order on four workers. Each append carries its own index.
  const auto mic = dir_.file("ordered.wav");
  constexpr int kAppends = 400;
  std::vector<rt::Task<CommandResult>> tasks;
  // Creating the tasks in this order fixes their turns: the open, 400 appends, the finalize. The
  // shuffle below changes only when they start.
  tasks.push_back(initialize_audio_file(*state_, mic));
  // Whole and half numbers of this size are exact as floats, so the samples can be compared with
  // ==.
  for (int i = 0; i < kAppends; ++i)
    tasks.push_back(append_audio_data(*state_, mic, float_bytes({float(i), float(i) + 0.5f})));
  tasks.push_back(finalize_audio_file(*state_, mic));

  std::vector<std::size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  std::vector<std::future<CommandResult>> answers(tasks.size());
  // A task can start long before the one whose turn comes first is even submitted. Waiting
  // therefore has to suspend the task: if it held its worker, four early tasks could block the
  // runtime for good.
  for (std::size_t i : order) answers[i] = runtime_.submit(std::move(tasks[i]));
  int failed = 0;
  // get() waits for each answer, so the file is complete before it is read.
  for (auto& a : answers) failed += a.get().ok ? 0 : 1;
  EXPECT_EQ(failed, 0);

  auto samples = testing::samples_after_header(read_bytes(mic));
  ASSERT_EQ(samples.size(), 2u * kAppends) << "every append landed before the finalize";
  for (int i = 0; i < kAppends; ++i) {
    ASSERT_EQ(samples[2 * i], float(i)) << "sample pair " << i;
    ASSERT_EQ(samples[2 * i + 1], float(i) + 0.5f);
  }
}

TEST_F(Recorder, ADroppedTurnLetsTheNextCallGo) {
  // A call whose arguments turn out unreadable never runs; its turn must not hold up others.
  const auto mic = dir_.file("gap.wav");
  ASSERT_TRUE(init(mic).ok);
  // This turn is ahead of the append created next, which cannot go on while it is held.
  auto abandoned = state_->take_turn(mic);
  auto later = runtime_.submit(append_audio_data(*state_, mic, float_bytes({1.0f})));
  // Assigning an empty turn gives up the held one. Were its place not released, later.get() would
  // wait forever.
  abandoned = PathTurn();
  EXPECT_TRUE(later.get().ok);
  EXPECT_TRUE(finalize(mic).ok);
}

}  // namespace
}  // namespace harkwell::recording

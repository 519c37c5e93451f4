/*
 * Runs the capture writer on a real runtime and checks the WAV file it leaves on disk. A case
 * submits the writer through start(), feeds it chunks, and ends it either by dropping the audio
 * sender or by sending the stop. The result has to be awaited before the finished file is read,
 * since samples may still be buffered and the size fields come last.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <thread>

#include "src/recording/dual_recording.h"
#include "tests/recording/wav_check.h"

namespace harkwell::recording {
namespace {

using harkwell::testing::read_bytes;
using harkwell::testing::samples_after_header;
using harkwell::testing::TempDir;
using harkwell::testing::u32_at;

class CaptureWriter : public ::testing::Test {
 protected:
  rt::Runtime runtime_{rt::RuntimeOptions{2}};
  TempDir dir_;

  // The test's ends of one writer. Replacing audio with an empty sender closes the channel, which
  // ends the writer.
  struct Run {
    rt::Sender<Chunk> audio;
    rt::OneshotSender<Unit> stop;
    // Holds no text on success. get() blocks until the writer has ended and may be called once.
    std::future<ErrorText> result;
  };
  Run start(const std::string& path, RecordingConfig config = {}, std::shared_ptr<Completion> earlier = nullptr) {
    auto [audio_tx, audio_rx] = rt::unbounded_channel<Chunk>();
    auto [stop_tx, stop_rx] = rt::oneshot<Unit>();
    auto result = runtime_.submit(run_capture_writer(path, std::move(audio_rx), std::move(stop_rx), config, earlier));
    return {std::move(audio_tx), std::move(stop_tx), std::move(result)};
  }
};

TEST_F(CaptureWriter, WritesChunksInOrderAndFinalizesWhenTheAudioEnds) {
  const auto path = dir_.file("sys.wav");
  auto run = start(path);
  std::vector<float> expected;
  for (int c = 0; c < 3; ++c) {
    Chunk chunk(4096);
    // Chunk c covers c up to just under c + 0.5, so a lost or swapped chunk shows. The values are
    // exact in a float and can be compared with ==.
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = float(c) + float(i) / 8192.0f;
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(run.audio.blocking_send(std::move(chunk)));
  }
  run.audio = {};  // the capture side is gone
  EXPECT_EQ(run.result.get(), std::nullopt);
  auto bytes = read_bytes(path);
  // Offset 64 holds the byte length of the samples: 3 * 4096 samples of 4 bytes are 49152.
  EXPECT_EQ(u32_at(bytes, 64), 4 * expected.size());
  EXPECT_EQ(samples_after_header(bytes), expected);
}

TEST_F(CaptureWriter, StopsOnTheWriterStopAndReportsCreationErrors) {
  const auto path = dir_.file("stopped.wav");
  auto run = start(path);
  ASSERT_TRUE(run.audio.blocking_send(Chunk(4096, 0.5f)));
  run.stop.send(Unit{});  // the audio channel stays open: only the stop ends the writer
  EXPECT_EQ(run.result.get(), std::nullopt);
  auto bytes = read_bytes(path);
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8) << "finalized";

  // The writer does not create the missing folder, and its error arrives although the audio
  // channel is still open.
  auto failed = start(dir_.file("missing/sys.wav"));
  EXPECT_EQ(failed.result.get(), ErrorText("No such file or directory"));
}

TEST_F(CaptureWriter, WaitsForTheEarlierRecordingOfItsFile) {
  // The earlier recording still owns the file: its writer has buffered bytes and will
  // write sizes. The new writer must not create (truncate) the file before it is done.
  const auto path = dir_.file("shared.wav");
  auto older = audio::WavFloatWriter::create(path);
  older.write_samples(std::vector<float>(3000, 0.25f));
  auto earlier = std::make_shared<Completion>();

  auto run = start(path, {}, earlier);
  ASSERT_TRUE(run.audio.blocking_send(Chunk(4096, -0.5f)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrong early start
  auto before = read_bytes(path);
  // 3000 samples and the header make 12068 bytes, of which 8192 are on disk and the rest is still
  // buffered. A truncation would change that size.
  EXPECT_EQ(before.size(), 8192u) << "the earlier file was touched while it was still being written";

  // Finalizing comes before completing, because completion is what lets the new writer truncate
  // the file.
  older.finalize();
  earlier->complete();
  run.audio = {};
  EXPECT_EQ(run.result.get(), std::nullopt);
  auto after = samples_after_header(read_bytes(path));
  EXPECT_EQ(after, std::vector<float>(4096, -0.5f));
}

TEST_F(CaptureWriter, ResumeKeepsTheSamplesOfAMatchingFileOnly) {
  const auto matching = dir_.file("float.wav");
  {
    auto w = audio::WavFloatWriter::create(matching);
    w.write_samples(std::vector<float>{0.1f, 0.2f});
    w.finalize();
  }
  const auto pcm16 = dir_.file("pcm16.wav");
  {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(pcm16.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    short s[2] = {1, 2};
    sf_write_short(f, s, 2);
    sf_close(f);
  }

  RecordingConfig resume{48000, 1, 32, true};
  auto run = start(matching, resume);
  ASSERT_TRUE(run.audio.blocking_send(Chunk(4, 0.3f)));
  run.audio = {};
  EXPECT_EQ(run.result.get(), std::nullopt);
  EXPECT_EQ(samples_after_header(read_bytes(matching)), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.3f, 0.3f, 0.3f}));

  // Rate and channel count match here, so the sample format alone causes the refusal.
  auto refused = start(pcm16, resume);
  EXPECT_EQ(refused.result.get(),
            ErrorText("Incompatible file format. Expected: 1 channel(s), 48000 Hz, 32-bit float, Found: 1 channel(s), "
                      "48000 Hz, 16-bit integer"));
}

}  // namespace
}  // namespace harkwell::recording

/*
 * Tests a blocking channel and the loopback capture that sends through it, the capture mostly
 * against a private PulseAudio server. The capture runs on a thread, moves chunks into an audio
 * channel and ends on an error, a Stop, a cleared flag or a lost command channel; its end closes
 * the audio channel, which tells the receiver that nothing more comes. A PulseServer has to exist
 * before the capture starts, because it sets PULSE_SERVER for the whole process. Where sound is
 * compared, the test waits for a first chunk before it plays a known noise signal, then looks for
 * that signal in what arrived.
 */
#include "audio_capture/loopback_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "tests/recording/pulse_server.h"
#include "tests/recording/wav_check.h"

namespace harkwell::capture {
namespace {

using harkwell::testing::PulseServer;

// GTEST_SKIP returns from the function it stands in, so this is a macro for use directly in a test
// body; from a helper function the test would carry on.
#define SKIP_WITHOUT_PULSEAUDIO()                                                           \
  if (!PulseServer::find_binary()) GTEST_SKIP() << "pulseaudio is not installed: no real capture test"

// Runs start_loopback_capture on its own thread and gathers every chunk it forwards.
class CaptureRun {
 public:
  // Start is queued before the capture thread exists, so the command is already waiting when that
  // thread first looks. The threads begin in the constructor body, after mutex_, cv_ and chunks_
  // have been built, although those are declared later.
  CaptureRun() {
    auto [audio_tx, audio_rx] = blocking_channel<Chunk>();
    auto [cmd_tx, cmd_rx] = blocking_channel<RecorderCommand>();
    commands_ = std::move(cmd_tx);
    commands_.send(RecorderCommand::Start);
    capture_ = std::thread([tx = std::move(audio_tx), rx = std::move(cmd_rx)]() mutable {
      start_loopback_capture(std::move(tx), std::move(rx), 48000);
    });
    collector_ = std::thread([this, rx = std::move(audio_rx)]() mutable {
      // recv() comes back empty once the capture has dropped its sender and the queue is drained;
      // that is the collector's way out.
      while (auto chunk = rx.recv()) {
        std::lock_guard lock(mutex_);
        chunks_.push_back(std::move(*chunk));
        cv_.notify_all();
      }
    });
  }
  ~CaptureRun() { finish(); }

  // Blocks until `n` chunks have arrived (false after a generous bound).
  bool wait_for_chunks(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return chunks_.size() >= n; });
  }
  // Blocks until the samples gathered so far satisfy `done` (false after a generous bound).
  template <class F>
  bool wait_until(F done) {
    std::unique_lock lock(mutex_);
    // `done` runs with mutex_ held, so it must not call chunks(), samples() or chunk_count(),
    // which lock the same non-recursive mutex. The samples are joined again at each wake, so the
    // cost grows with the recording.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::vector<float> all;
      for (const auto& c : chunks_) all.insert(all.end(), c.begin(), c.end());
      return done(all);
    });
  }
  std::size_t chunk_count() {
    std::lock_guard lock(mutex_);
    return chunks_.size();
  }
  void stop() { commands_.send(RecorderCommand::Stop); }
  void drop_commands() { commands_.reset(); }
  // The order matters: the capture has to end first, since that closes the audio channel and lets
  // the collector return. Joining the collector first would wait forever. The joinable() checks
  // let the destructor call this again after a test already has.
  void finish() {
    if (capture_.joinable()) {
      stop();
      capture_.join();
    }
    if (collector_.joinable()) collector_.join();
  }
  // Hands out a copy, so callers can walk the chunks without the lock while the collector still
  // adds to its own.
  std::vector<Chunk> chunks() {
    std::lock_guard lock(mutex_);
    return chunks_;
  }
  std::vector<float> samples() {
    std::vector<float> all;
    for (const auto& c : chunks()) all.insert(all.end(), c.begin(), c.end());
    return all;
  }

 private:
  BlockingSender<RecorderCommand> commands_;
  std::thread capture_, collector_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Chunk> chunks_;
};

// Sets an environment variable for one scope. An empty old_ means the variable was not set before,
// so it is removed again rather than set to an empty text. The name is kept as a pointer and has
// to outlive the object, as a string literal does.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A queue with a capacity: try_send answers Full instead of waiting, send waits for room, and
// a receiver that goes wakes a waiting sender.
TEST(BlockingChannel, ABoundedQueueHoldsItsCapacity) {
  // With room for 2, the values 1 and 2 fill the queue, 3 is refused and 4 waits in its thread.
  // Taking 1 makes room for 4, so 2 and then 4 come out.
  auto [tx, rx] = blocking_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Sent);
  EXPECT_TRUE(tx.send(2));
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  std::atomic<bool> sent{false};
  std::thread waiting([&, tx2 = tx]() mutable { sent = tx2.send(4); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sent) << "a full queue takes nothing";
  EXPECT_EQ(rx.recv(), 1);
  waiting.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 4);

  ASSERT_TRUE(tx.send(5));
  ASSERT_TRUE(tx.send(6));
  // `sent` is still true from the first half, so finding it false after the join shows that this
  // send returned false when the receiver went.
  std::thread blocked([&, tx2 = tx]() mutable { sent = tx2.send(7); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  rx.reset();
  blocked.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(tx.try_send(8), SendStatus::Closed);
}

// The capture thread never waits for a full queue: what no queue takes is dropped, counted
// and said when the capture ends; the queue holds what it took, in order.
TEST(LoopbackCapture, AWriterThatFallsBehindMakesTheCaptureDropAndSaySo) {
  SKIP_WITHOUT_PULSEAUDIO();
  PulseServer server;
  harkwell::testing::TempDir dir;
  const auto wav = dir.path() / "signal.wav";
  harkwell::testing::write_pcm16_wav(wav, harkwell::testing::test_signal(72000), 48000);  // 1.5 s
  ASSERT_TRUE(init_audio_layer());
  // Nothing receives during the capture, so two chunks fill the queue and the later ones have
  // nowhere to go.
  auto [tx, rx] = blocking_channel<Chunk>(2);
  std::atomic<bool> active{true};
  ::testing::internal::CaptureStderr();
  std::optional<std::string> error;
  std::thread capture([&, out = std::move(tx)]() mutable {
    error = run_loopback_capture(std::move(out), kChunkSamples, active, 48000);
  });
  // Gives the capture time to connect before the signal plays; the second pause lets the tail of
  // the signal reach it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.play(wav);  // ~17 chunks, and nobody takes them
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  active = false;
  // `error` is written by the capture thread without a lock, so it may be read only after this
  // join.
  capture.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(error) << *error;
  EXPECT_NE(err.find("System audio: "), std::string::npos) << err;
  EXPECT_NE(err.find(" s of audio dropped: the recording file was written too slowly"), std::string::npos) << err;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rx.try_recv().status, RecvStatus::Value);
  // Closed rather than an empty queue: the sender went away with the capture, and no third chunk
  // slipped in.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(LoopbackCapture, FailsClearlyWithoutASoundServerOrOutputDevice) {
  ASSERT_TRUE(init_audio_layer());
  std::atomic<bool> active{true};
  {
    // This half needs no pulseaudio binary, so it stands before the skip. The inner scope restores
    // PULSE_SERVER before the PulseServer below saves and replaces it.
    ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/harkwell/pulse.sock");
    auto [tx, rx] = blocking_channel<Chunk>();
    auto error = run_loopback_capture(std::move(tx), kChunkSamples, active, 48000);
    ASSERT_TRUE(error.has_value());
    // rfind from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(error->rfind("no sound server: ", 0), 0u) << *error;
  }
  SKIP_WITHOUT_PULSEAUDIO();
  PulseServer server(/*with_null_sink=*/false);
  auto [tx, rx] = blocking_channel<Chunk>();
  auto error = run_loopback_capture(std::move(tx), kChunkSamples, active, 48000);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "No default output device");
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed) << "nothing is sent after a failed setup";
}

TEST(LoopbackCapture, CapturesWhatTheDefaultOutputPlaysInWholeChunks) {
  SKIP_WITHOUT_PULSEAUDIO();
  PulseServer server;
  harkwell::testing::TempDir dir;
  const auto signal = harkwell::testing::test_signal(48000);
  const auto wav = dir.path() / "signal.wav";
  harkwell::testing::write_pcm16_wav(wav, signal, 48000);

  ASSERT_TRUE(init_audio_layer());
  CaptureRun run;
  // An idle null sink still delivers silence, so a first chunk arrives before anything plays and
  // shows that the capture is connected.
  ASSERT_TRUE(run.wait_for_chunks(1)) << "the capture delivered nothing";
  server.play(wav);
  // 97 % of 48000 is 46560, so the wait ends once that many non-zero samples are in.
  ASSERT_TRUE(run.wait_until([&](const auto& samples) { return harkwell::testing::holds_most_of(samples, signal); }));
  run.finish();

  for (const auto& c : run.chunks()) ASSERT_EQ(c.size(), kChunkSamples);
  // The count above says nothing about order or gaps; the correlation does.
  auto match = harkwell::testing::best_match(run.samples(), signal);
  EXPECT_GT(match.correlation, 0.95);
}

TEST(LoopbackCapture, AQuietDeviceDoesNotEndTheCapture) {
  SKIP_WITHOUT_PULSEAUDIO();
  PulseServer server;
  harkwell::testing::TempDir dir;
  const auto signal = harkwell::testing::test_signal(24000, 11);
  const auto wav = dir.path() / "late.wav";
  harkwell::testing::write_pcm16_wav(wav, signal, 48000);

  ASSERT_TRUE(init_audio_layer());
  CaptureRun run;
  ASSERT_TRUE(run.wait_for_chunks(1));
  // A suspended sink delivers no audio at all, well past the 100 ms event wait.
  ASSERT_EQ(server.run({"pactl", "suspend-sink", PulseServer::kSink, "1"}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(server.run({"pactl", "suspend-sink", PulseServer::kSink, "0"}), 0);
  server.play(wav);
  ASSERT_TRUE(run.wait_until([&](const auto& samples) { return harkwell::testing::holds_most_of(samples, signal); }));
  run.finish();

  EXPECT_GT(harkwell::testing::best_match(run.samples(), signal).correlation, 0.95);
}

TEST(LoopbackCapture, ALostSoundServerEndsTheCaptureWithAnError) {
  SKIP_WITHOUT_PULSEAUDIO();
  // Held in an optional so that the test can destroy the server while the capture still runs.
  std::optional<PulseServer> server(std::in_place);
  ASSERT_TRUE(init_audio_layer());
  ::testing::internal::CaptureStderr();
  CaptureRun run;
  ASSERT_TRUE(run.wait_for_chunks(1));
  server.reset();  // the sound server goes away mid-recording
  // Joining before the captured stderr is read makes sure the message has been written.
  run.finish();    // the capture has ended by itself (a Stop after that changes nothing)
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Loopback capture error: "), std::string::npos) << err;
}

TEST(LoopbackCapture, LosingTheCommandChannelEndsTheCapture) {
  SKIP_WITHOUT_PULSEAUDIO();
  PulseServer server;
  ASSERT_TRUE(init_audio_layer());
  CaptureRun run;
  ASSERT_TRUE(run.wait_for_chunks(1));
  // The run holds the sole command sender, so resetting it closes the channel. A capture that
  // ignored this would leave finish() waiting in its join.
  run.drop_commands();
  run.finish();  // joins both threads: the capture ended without a Stop and closed its audio
}

}  // namespace
}  // namespace harkwell::capture

/*
 * Drives the dual recording commands from start to finalized files: a start opens the microphone
 * file and launches a system-audio recorder, a stop finalizes both, and a page load that goes away
 * ends what it began. The cases work on one RecorderState, which holds the open writers, the
 * system recordings and a stopped meeting to be told to the next page. Many run without a sound
 * server, so that capture fails at once while answers and files are still checked; two look for a
 * played signal in the recorded file. Background work without an answer to wait for is polled.
 */
#include "src/recording/dual_recording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "tests/recording/pulse_server.h"
#include "tests/recording/wav_check.h"

namespace harkwell::recording {
namespace {

using harkwell::testing::PulseServer;
using harkwell::testing::read_bytes;
using harkwell::testing::TempDir;
using harkwell::testing::u32_at;

// Splits at line feeds and keeps empty lines in the middle, but a final line feed adds no entry:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    // For a last line without a line feed this is one past the text's size, which ends the loop.
    start = end + 1;
  }
  return out;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the line's start, so this is a prefix
  // test.
  return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; });
}

// Polls 500 times with 20 ms between, about 10 seconds, and returns as soon as the condition
// holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more look, so that a condition met during the last sleep still counts.
  return done();
}

// A file that does not exist yet counts as 0 bytes. The error_code form keeps a poll from throwing
// while the file is still to come.
std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Both size fields agree with the file's length.
bool is_finalized(const std::string& path) {
  auto bytes = read_bytes(path);
  // The length is tested first, because offset 64 lies within the 68-byte header and a shorter
  // file has nothing there. With 40 bytes of samples the file has 108 bytes, and the fields hold
  // 100 and 40.
  return bytes.size() >= 68u && u32_at(bytes, 4) == bytes.size() - 8 && u32_at(bytes, 64) == bytes.size() - 68;
}

// A finalized file: both size fields agree with the file's length.
void expect_finalized(const std::string& path) {
  auto bytes = read_bytes(path);
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(bytes.size(), 68u) << path;
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8) << path;
  EXPECT_EQ(u32_at(bytes, 64), bytes.size() - 68) << path;
}

class DualRecording : public ::testing::Test {
 protected:
  rt::Runtime runtime_{rt::RuntimeOptions{4}};
  std::shared_ptr<RecorderState> state_ = new_recorder_state();
  TempDir dir_;
  // Built from dir_, so it must stay declared after it. The "audio" folder does not exist at first
  // and has to be created by the command that opens the file. The "x" is the name under which a
  // stopped meeting is later handed out.
  std::string mic_ = dir_.file("audio/mic-x.wav");
  std::string sys_ = dir_.file("audio/sys-x.wav");

  // The paths are read at each call, so a case that assigns mic_ or sys_ changes what is started
  // and stopped from then on.
  CommandResult start() { return runtime_.block_on(start_dual_recording(*state_, mic_, sys_)); }
  CommandResult stop() { return runtime_.block_on(stop_dual_recording(*state_, mic_, sys_)); }
  std::string started() const { return "Dual recording started - Mic file: " + mic_ + ", System file: " + sys_; }
  std::string stopped() const { return "Dual recording stopped - Mic file: " + mic_ + ", System file: " + sys_; }
};

// No sound server at all: the capture fails on its own thread, the recording goes on.
class DualRecordingWithoutServer : public DualRecording {
 protected:
  void SetUp() override { ::setenv("PULSE_SERVER", "unix:/nonexistent/harkwell/pulse.sock", 1); }
  void TearDown() override { ::unsetenv("PULSE_SERVER"); }
};

TEST_F(DualRecordingWithoutServer, CaptureFailureStillStopsNormallyWithEveryLine) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(start(), CommandResult::text(started()));
  EXPECT_EQ(stop(), CommandResult::text(stopped()));
  const auto out = lines_of(::testing::internal::GetCapturedStdout());
  const auto err = ::testing::internal::GetCapturedStderr();

  // This is the whole of stdout, in order. The success line is there although the capture failed:
  // the failure goes to stderr only and does not change what stop answers.
  const std::vector<std::string> expected = {
      "Started recording to: " + sys_,
      "🔴 System audio recording started for file: " + sys_,
      "📡 Received stop signal for system audio recording: " + sys_,
      "Recording stopped and saved successfully",
      "⏹️ System audio recording stopped for file: " + sys_,
  };
  EXPECT_EQ(out, expected);
  EXPECT_NE(err.find("Loopback capture error: no sound server: "), std::string::npos) << err;
  // Both files are whole when stop answers: no audio, sizes written.
  EXPECT_EQ(read_bytes(sys_).size(), 68u);
  expect_finalized(sys_);
  expect_finalized(mic_);
}

TEST_F(DualRecordingWithoutServer, ACaptureThatCannotStartHoldsNoThreadAndTheStopStillWorks) {
  // A runtime whose idle blocking threads end quickly: a thread still there is a held one.
  rt::Runtime runtime{rt::RuntimeOptions{2, 512, std::chrono::milliseconds(20)}};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::string other_mic = dir_.file("audio/mic-b.wav"), other_sys = dir_.file("audio/sys-b.wav");
  ASSERT_EQ(runtime.block_on(start_dual_recording(*state_, mic_, sys_)), CommandResult::text(started()));
  // Before any stop: the failed capture has let go of its threads and its file is whole.
  EXPECT_TRUE(eventually([&] { return runtime.blocking_thread_count() == 0; }))
      << runtime.blocking_thread_count() << " blocking threads still held";
  // The 60 at offset 4 is what proves the sizes were written: 68 header bytes less 8. The 0 at
  // offset 64 would not, since a file without samples has that length anyway.
  EXPECT_TRUE(eventually([&] {
    auto bytes = read_bytes(sys_);
    return bytes.size() == 68u && u32_at(bytes, 64) == 0u && u32_at(bytes, 4) == 60u;
  }));
  EXPECT_EQ(runtime.block_on(stop_dual_recording(*state_, mic_, sys_)), CommandResult::text(stopped()));
  // And again: recordings that cannot capture do not pile up threads.
  ASSERT_TRUE(runtime.block_on(start_dual_recording(*state_, other_mic, other_sys)).ok);
  // The second recording runs on the same runtime, so a thread kept by either of them would hold
  // the count above zero.
  EXPECT_TRUE(eventually([&] { return runtime.blocking_thread_count() == 0; }));
  EXPECT_TRUE(runtime.block_on(stop_dual_recording(*state_, other_mic, other_sys)).ok);
  const auto out = lines_of(::testing::internal::GetCapturedStdout());
  ::testing::internal::GetCapturedStderr();
  // One line for each of the two recordings: a capture that ended early does not swallow the line
  // of its stop.
  EXPECT_EQ(count_of(out, "Recording stopped and saved successfully"), 2u);
  expect_finalized(mic_);
  expect_finalized(sys_);
}

TEST_F(DualRecordingWithoutServer, StopAnswersFollowTheMicrophoneFile) {
  ::testing::internal::CaptureStdout();
  struct Step {
    std::string what;
    std::function<CommandResult()> call;
    CommandResult expected;
  };
  // The steps run in this order and build on each other: the second opens the file that the third
  // closes, and the fourth finds it gone. The calls sit in lambdas so that they run in the loop
  // and not while the table is built.
  const std::vector<Step> steps = {
      {"stop without start", [&] { return stop(); }, CommandResult::fail("No active recording found for file: " + mic_)},
      {"open the microphone file only",
       [&] { return runtime_.block_on(initialize_audio_file(*state_, mic_)); },
       CommandResult::text("Initialized audio file: " + mic_)},
      {"stop closes it", [&] { return stop(); }, CommandResult::text(stopped())},
      {"stop twice", [&] { return stop(); }, CommandResult::fail("No active recording found for file: " + mic_)},
  };
  for (const auto& s : steps) EXPECT_EQ(s.call(), s.expected) << s.what;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "no system recording was touched";
  // The text of a successful stop names the system file too, even when none was ever recorded.
  EXPECT_FALSE(std::filesystem::exists(sys_));
}

TEST_F(DualRecordingWithoutServer, SystemFolderFailureLeavesTheMicrophoneFileOpen) {
  std::filesystem::create_directories(dir_.path() / "audio");
  // A plain file where a folder is needed makes creating the parent folder of sys_ fail, whatever
  // the user's rights.
  std::ofstream(dir_.file("blocker")) << "x";
  sys_ = dir_.file("blocker/sys.wav");
  EXPECT_EQ(start(), CommandResult::fail("Failed to create directory: Not a directory"));
  // The microphone file was opened before the system side failed, and the failed start does not
  // close it again.
  EXPECT_EQ(state_->wav_writers.count(mic_), 1u);
  EXPECT_TRUE(state_->system_recordings.empty());
}

TEST_F(DualRecordingWithoutServer, FinalizeAllClosesEveryFileForQuitting) {
  const auto other = dir_.file("other.wav");
  EXPECT_FALSE(recording_running(*state_));
  ASSERT_TRUE(start().ok);
  EXPECT_TRUE(recording_running(*state_));
  // A third file, opened on its own and part of no dual recording, which finalize_all must close
  // as well.
  ASSERT_TRUE(runtime_.block_on(initialize_audio_file(*state_, other)).ok);
  // 40 bytes are ten 32-bit samples, which gives the 68 + 40 bytes expected below.
  ASSERT_TRUE(runtime_.block_on(append_audio_data(*state_, other, std::vector<std::uint8_t>(40, 0))).ok);
  ::testing::internal::CaptureStdout();
  runtime_.block_on(finalize_all(*state_));
  const auto out = ::testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("⏹️ System audio recording stopped for file: " + sys_), std::string::npos) << out;
  for (const auto& p : {mic_, sys_, other}) expect_finalized(p);
  EXPECT_EQ(read_bytes(other).size(), 68u + 40u);
  EXPECT_TRUE(state_->wav_writers.empty());
  EXPECT_TRUE(state_->system_recordings.empty());
  EXPECT_FALSE(recording_running(*state_));
}

TEST_F(DualRecordingWithoutServer, OneDualRecordingAtATime) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::string other_mic = dir_.file("audio/mic-y.wav"), other_sys = dir_.file("audio/sys-y.wav");
  // The refusal names the files of the running recording, not those of the refused request, so one
  // text fits all the cases.
  const std::string refusal = "Another recording is in progress - Mic file: " + mic_ + ", System file: " + sys_;
  auto start_other = [&](std::string m, std::string s) {
    return runtime_.block_on(start_dual_recording(*state_, std::move(m), std::move(s)));
  };
  ASSERT_EQ(start(), CommandResult::text(started()));
  ASSERT_TRUE(runtime_.block_on(append_audio_data(*state_, mic_, std::vector<std::uint8_t>(40, 0))).ok);

  struct Case {
    const char* name;
    std::string mic, sys;
  };
  // Sharing one of the two files is not enough to be let in. Starting exactly the same pair again
  // is different: that replaces the running recording.
  const std::vector<Case> refused = {
      {"other files", other_mic, other_sys},
      {"same system file, other microphone", other_mic, sys_},
      {"same microphone, other system file", mic_, other_sys},
  };
  for (const auto& c : refused) EXPECT_EQ(start_other(c.mic, c.sys), CommandResult::fail(refusal)) << c.name;
  // The refused starts touched nothing: no file of theirs, the running one keeps its samples.
  EXPECT_FALSE(std::filesystem::exists(other_mic));
  EXPECT_FALSE(std::filesystem::exists(other_sys));
  EXPECT_EQ(state_->system_recordings.size(), 1u);
  ASSERT_TRUE(runtime_.block_on(append_audio_data(*state_, mic_, std::vector<std::uint8_t>(40, 0))).ok);

  ASSERT_EQ(stop(), CommandResult::text(stopped()));
  // Both appends are there, 40 bytes before the refused starts and 40 after. Had a refused start
  // created the microphone file anew, the first 40 would be missing.
  EXPECT_EQ(read_bytes(mic_).size(), 68u + 80u);
  // Once stopped, another recording may start, and then holds the slot itself.
  EXPECT_TRUE(start_other(other_mic, other_sys).ok);
  EXPECT_FALSE(start().ok);
  EXPECT_TRUE(runtime_.block_on(stop_dual_recording(*state_, other_mic, other_sys)).ok);
  // A start that fails frees the slot again.
  std::ofstream(dir_.file("blocker")) << "x";
  // This start fails only after it was admitted, so the error path has to give the slot back. The
  // start after it would otherwise be refused.
  EXPECT_EQ(start_other(mic_, dir_.file("blocker/sys.wav")), CommandResult::fail("Failed to create directory: Not a directory"));
  EXPECT_EQ(start(), CommandResult::text(started()));
  EXPECT_EQ(stop(), CommandResult::text(stopped()));
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
}

TEST_F(DualRecordingWithoutServer, AGonePageLoadStopsTheRecordingItStarted) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The last argument names the page load that owns the recording. The start() helper passes none,
  // so it is not used here.
  ASSERT_TRUE(runtime_.block_on(start_dual_recording(*state_, mic_, sys_, "load-1")).ok);
  ASSERT_TRUE(runtime_.block_on(append_audio_data(*state_, mic_, std::vector<std::uint8_t>(40, 0))).ok);
  // Other page loads, and no page load, stop nothing.
  runtime_.block_on(stop_recording_of_page(*state_, "load-2"));
  // An empty name must not match, or it could end recordings that were started without a page
  // load.
  runtime_.block_on(stop_recording_of_page(*state_, ""));
  EXPECT_EQ(state_->wav_writers.count(mic_), 1u);
  EXPECT_EQ(state_->system_recordings.count(sys_), 1u);
  EXPECT_EQ(runtime_.block_on(take_stopped_recording(*state_)), std::nullopt);

  runtime_.block_on(stop_recording_of_page(*state_, "load-1"));
  // The next page is told which meeting it was, once.
  EXPECT_EQ(runtime_.block_on(take_stopped_recording(*state_)), std::optional<std::string>("x"));
  EXPECT_EQ(runtime_.block_on(take_stopped_recording(*state_)), std::nullopt);
  const auto out = ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Page closed during a recording, finalizing - Mic file: " + mic_ + ", System file: " + sys_),
            std::string::npos) << out;
  EXPECT_NE(out.find("⏹️ System audio recording stopped for file: " + sys_), std::string::npos) << out;
  // As after a stop: both files whole, nothing left running, the next recording may start.
  expect_finalized(mic_);
  expect_finalized(sys_);
  EXPECT_EQ(read_bytes(mic_).size(), 68u + 40u);
  EXPECT_TRUE(state_->wav_writers.empty());
  EXPECT_TRUE(state_->system_recordings.empty());
  // A stop that arrives after the page's recording was ended finds no open microphone file and
  // gets the usual refusal.
  EXPECT_EQ(stop(), CommandResult::fail("No active recording found for file: " + mic_));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(runtime_.block_on(start_dual_recording(*state_, dir_.file("m2.wav"), dir_.file("s2.wav"), "load-2")).ok);
  runtime_.block_on(finalize_all(*state_));
  ::testing::internal::GetCapturedStdout();
}

TEST_F(DualRecordingWithoutServer, TakersDuringAGonePageLoadsStopGetTheMeetingOnceWithBothFilesFinal) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Two rounds on the same state show that a meeting handed out once does not get in the way of
  // the next.
  for (const std::string slug : {"x", "y"}) {
    SCOPED_TRACE(slug);
    mic_ = dir_.file("audio/mic-" + slug + ".wav");
    sys_ = dir_.file("audio/sys-" + slug + ".wav");
    ASSERT_TRUE(runtime_.block_on(start_dual_recording(*state_, mic_, sys_, "load-" + slug)).ok);
    ASSERT_TRUE(runtime_.block_on(append_audio_data(*state_, mic_, std::vector<std::uint8_t>(40, 0))).ok);
    // Holding the microphone file's turn keeps the stop from finalizing it until released.
    PathTurn held = state_->take_turn(mic_);
    // Submitted and not waited for: the stop needs the turn held by this very thread, so blocking
    // here would never end.
    auto stopping = runtime_.submit(stop_recording_of_page(*state_, "load-" + slug));

    // What one taker saw right after its answer. The files are looked at inside the taker's
    // thread, because after the joins they would be final whatever the order had been.
    struct Answer {
      std::optional<std::string> slug;
      bool mic_final = false, sys_final = false;
    };
    constexpr int kTakers = 6;
    // Sized before the threads start, so each writes to an element of its own and nothing is moved
    // under them.
    std::vector<Answer> answers(kTakers);
    std::atomic<int> answered{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < kTakers; ++i) {
      // The index is captured by value, since the loop goes on changing it. The references stay
      // valid because the threads are joined within this round.
      takers.emplace_back([&, i] {
        answers[i].slug = runtime_.block_on(take_stopped_recording(*state_));
        answers[i].mic_final = is_finalized(mic_);
        answers[i].sys_final = is_finalized(sys_);
        // Counted last, so that a counted taker has finished its file checks too.
        ++answered;
      });
    }
    // All but the one that took the meeting answer at once; that one waits for the stop.
    EXPECT_TRUE(eventually([&] { return answered.load() >= kTakers - 1; }));
    EXPECT_FALSE(is_finalized(mic_)) << "the stop has not finalized the microphone file yet";
    held.release();
    stopping.get();
    for (auto& t : takers) t.join();

    int handed_out = 0;
    // Five of the six takers come back empty; the files are judged only for the one that was given
    // the meeting.
    for (const auto& a : answers) {
      if (!a.slug) continue;
      ++handed_out;
      EXPECT_EQ(*a.slug, slug);
      EXPECT_TRUE(a.mic_final) << "handed out with the microphone file unfinalized";
      EXPECT_TRUE(a.sys_final) << "handed out with the system-audio file unfinalized";
    }
    EXPECT_EQ(handed_out, 1);
    EXPECT_EQ(runtime_.block_on(take_stopped_recording(*state_)), std::nullopt);
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
}

// The stop of a gone page's recording has answered, but its system-audio recorder hangs (a
// sound server that no longer answers): the next page is told of the meeting after the Stop
// button's own bound, not whenever the recorder ends.
TEST_F(DualRecording, TheNextPageIsToldOfAStoppedMeetingWhoseSystemRecorderHangs) {
  auto stopped = std::make_shared<Completion>();
  stopped->complete();
  auto hung = std::make_shared<Completion>();
  // The state is filled in by hand, so no sound server is needed. The first completion is already
  // done, and the second stays open to play the recorder that hangs.
  state_->stopped_with_page = RecorderState::StoppedWithPage{mic_, stopped, hung};
  auto taking = runtime_.submit(take_stopped_recording(*state_, "load-2"));
  // Far past the bound, only so that a call waiting for the recorder fails instead of hanging.
  const bool answered = taking.wait_for(kSystemStopWait * 12) == std::future_status::ready;
  // Has to be read before the completion is set on the next line, after which it would be true in
  // any case.
  const bool recorder_ended = hung->done();
  // Lets a call that is still waiting for the recorder finish, so that get() below cannot block
  // for good.
  hung->complete();
  EXPECT_TRUE(answered && !recorder_ended) << "the answer waited for the hung recorder";
  EXPECT_EQ(taking.get(), std::optional<std::string>("x"));
}

// The page that takes the meeting goes while the stop still finalizes the files: the meeting
// is told to nobody, so it stays for the next page, which is told once.
TEST_F(DualRecording, AMeetingTakenByAPageThatGoesDuringTheWaitStaysForTheNextPage) {
  auto stopping = std::make_shared<Completion>();
  auto system_finished = std::make_shared<Completion>();
  state_->stopped_with_page = RecorderState::StoppedWithPage{mic_, stopping, system_finished};
  auto gone_taker = runtime_.submit(take_stopped_recording(*state_, "load-2"));
  // The going is reported before either completion is set, so the take cannot have handed the
  // meeting out yet. It then has to answer with nothing and leave the meeting in the state.
  runtime_.block_on(stop_recording_of_page(*state_, "load-2"));
  stopping->complete();
  system_finished->complete();
  EXPECT_EQ(gone_taker.get(), std::nullopt);

  // Both completions are set by now, so this take has nothing left to wait for.
  auto taker = runtime_.submit(take_stopped_recording(*state_, "load-3"));
  runtime_.block_on(stop_recording_of_page(*state_, "load-4"));  // another page's going: nothing
  EXPECT_EQ(taker.get(), std::optional<std::string>("x"));
  EXPECT_EQ(runtime_.block_on(take_stopped_recording(*state_, "load-5")), std::nullopt);
  // No take leaves an entry behind, whether it was answered, given up or found no meeting.
  EXPECT_TRUE(state_->pending_takes.empty());
}

TEST_F(DualRecordingWithoutServer, AGonePageLoadFinalizesTheMicrophoneFileItOpenedBeforeItsStart) {
  ::testing::internal::CaptureStdout();
  const std::string other = dir_.file("other.wav");
  // The page load is named on opening, with no start after it, so the open file itself has to
  // remember which page it belongs to.
  ASSERT_TRUE(runtime_.block_on(initialize_audio_file(*state_, mic_, "load-1")).ok);
  ASSERT_TRUE(runtime_.block_on(append_audio_data(*state_, mic_, std::vector<std::uint8_t>(40, 0))).ok);
  ASSERT_TRUE(runtime_.block_on(initialize_audio_file(*state_, other, "load-2")).ok);
  // The same file opened again by a later page load is that page's.
  const std::string reopened = dir_.file("reopened.wav");
  ASSERT_TRUE(runtime_.block_on(initialize_audio_file(*state_, reopened, "load-1")).ok);
  ASSERT_TRUE(runtime_.block_on(initialize_audio_file(*state_, reopened, "load-3")).ok);

  runtime_.block_on(stop_recording_of_page(*state_, "load-1"));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Page closed before its recording started, finalizing - Mic file: " + mic_), std::string::npos) << out;
  expect_finalized(mic_);
  EXPECT_EQ(read_bytes(mic_).size(), 68u + 40u);
  EXPECT_EQ(state_->wav_writers.count(mic_), 0u);
  EXPECT_EQ(state_->wav_writers.count(other), 1u);
  EXPECT_EQ(state_->wav_writers.count(reopened), 1u);
  EXPECT_EQ(runtime_.block_on(take_stopped_recording(*state_)), std::nullopt);  // no meeting had started
  // Closes the two files that belong to the other page loads and are still open.
  runtime_.block_on(finalize_all(*state_));
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, and that must be the test
// body, not a helper.
#define SKIP_WITHOUT_PULSEAUDIO()                                                           \
  if (!PulseServer::find_binary()) GTEST_SKIP() << "pulseaudio is not installed: no real capture test"

class DualRecordingWithServer : public DualRecording {
 protected:
  std::vector<float> signal_ = harkwell::testing::test_signal(36000, 3);
  std::filesystem::path wav_ = dir_.path() / "played.wav";

  void SetUp() override { harkwell::testing::write_pcm16_wav(wav_, signal_, 48000); }

  // Plays the signal once the system file is receiving audio and waits until the file holds
  // it, without assuming any timing.
  void play_into_recording(const PulseServer& server) {
    // If this wait fails, only the helper returns; the test still goes on to stop the recording.
    ASSERT_TRUE(eventually([&] { return size_of(sys_) > 0; })) << "no system audio reached the file";
    server.play(wav_);
    ASSERT_TRUE(eventually([&] {
      return harkwell::testing::holds_most_of(harkwell::testing::samples_after_header(read_bytes(sys_)), signal_);
    })) << "the played signal did not reach the file";
  }
};

TEST_F(DualRecordingWithServer, RecordsWhatTheComputerPlays) {
  SKIP_WITHOUT_PULSEAUDIO();
  // The server has to be up before the start, because a capture that finds none fails at once and
  // is not tried again here.
  PulseServer server;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(start(), CommandResult::text(started()));
  play_into_recording(server);
  ASSERT_EQ(stop(), CommandResult::text(stopped()));
  const auto out = lines_of(::testing::internal::GetCapturedStdout());

  EXPECT_EQ(count_of(out, "⏹️ System audio recording stopped for file: " + sys_), 1u);
  expect_finalized(sys_);
  auto captured = harkwell::testing::samples_after_header(read_bytes(sys_));
  // Compared by correlation and not by value: the signal went through a 16-bit file, and where it
  // begins in the recording is not known.
  EXPECT_GT(harkwell::testing::best_match(captured, signal_).correlation, 0.95);
}

TEST_F(DualRecordingWithServer, ASecondStartOfTheSameFileWaitsForTheFirstToFinish) {
  SKIP_WITHOUT_PULSEAUDIO();
  PulseServer server;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(start().ok);
  ASSERT_TRUE(eventually([&] { return size_of(sys_) > 8192; }));
  // The same pair of files is accepted while the first recording runs, unlike a pair that differs
  // in either file.
  ASSERT_EQ(start(), CommandResult::text(started()));  // replaces the first recording
  // Once only the second recorder is left, the first file has been finalized; the second
  // file is the one without sizes that receives audio.
  ASSERT_TRUE(eventually([&] { return state_->system_files_in_use().size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto bytes = read_bytes(sys_);
    // The size at offset 4 stays 0 until a file is finalized, which tells the second recording's
    // file from the finished first one.
    return bytes.size() >= 68 && u32_at(bytes, 4) == 0;
  }));
  play_into_recording(server);
  ASSERT_EQ(stop(), CommandResult::text(stopped()));
  // A stop waits for the system recorder only up to a bound, so its last line and the sizes are
  // certain only once no file is in use.
  ASSERT_TRUE(eventually([&] { return state_->system_files_in_use().empty(); }));
  const auto out = lines_of(::testing::internal::GetCapturedStdout());

  // Two of each line: the replaced recording is stopped and finished in the ordinary way, not
  // dropped.
  EXPECT_EQ(count_of(out, "📡 Received stop signal for system audio recording: " + sys_), 2u);
  EXPECT_EQ(count_of(out, "⏹️ System audio recording stopped for file: " + sys_), 2u);
  expect_finalized(sys_);
  auto captured = harkwell::testing::samples_after_header(read_bytes(sys_));
  EXPECT_GT(harkwell::testing::best_match(captured, signal_).correlation, 0.95);
}

}  // namespace
}  // namespace harkwell::recording

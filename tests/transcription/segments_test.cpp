/*
 * Exercises the way from a recording's samples to a merged WAV file: cutting out runs of speech,
 * laying two speakers' segments on one timeline, and writing that timeline to disk. The stages are
 * tested apart, on hand-built input, so a failure points at one of them. Where exact boundaries
 * matter, a script decides what each frame is; the default detector meets synthesised words and
 * plain silence, with looser bounds. Samples of constant value serve as markers that show where a
 * stretch of audio ended up. Progress and error texts are compared word for word, so rewording a
 * message breaks these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include <fmt/format.h>

#include "src/audio/wav_reader.h"
#include "src/segments/speech_segments.h"
#include "tests/support/small_disk.h"
#include "tests/transcription/test_support.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using harkwell::testing::capture;
using harkwell::testing::TempDir;

// Answers from a script, frame by frame, and checks what the detector is shown.
class ScriptedDetector : public VoiceDetector {
 public:
  // Both sets hold zero-based frame numbers. A number in neither set is answered as no speech.
  ScriptedDetector(std::set<int> speech, std::set<int> errors = {}) : speech_(speech), errors_(errors) {}
  Verdict classify(std::span<const std::int16_t> frame) override {
    // This holds for the last frame of a recording too, so a short remainder has to be padded
    // before it gets here.
    EXPECT_EQ(frame.size(), kVadFrame);
    last_frame.assign(frame.begin(), frame.end());
    // The old value is this frame's number, and the new one is the count so far. A detector is
    // therefore good for one recording: reused, it would carry on numbering from the last one.
    const int k = frames_seen++;
    // Errors are looked up first, so a frame listed in both sets fails rather than counting as
    // speech.
    if (errors_.count(k)) return Verdict::Error;
    return speech_.count(k) ? Verdict::Speech : Verdict::NoSpeech;
  }
  std::string last_error() const override { return "scripted failure"; }
  int frames_seen = 0;
  std::vector<std::int16_t> last_frame;

 private:
  std::set<int> speech_, errors_;
};

// Times are in seconds from the start of the recording; samples is the length of the segment's
// audio at 48 kHz.
struct Expected {
  float start, end;
  std::size_t samples;
};

TEST(DetectSpeechSegments, CutsRunsOfSpeechFramesIntoSegments) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::set<int> speech;
    std::vector<Expected> segments;
    const char* summary;
  };
  // A frame is 1440 samples, 0.03 s at 48 kHz, so frame 1 alone spans 0.03 to 0.06. The
  // short-frame case has 2980 samples: its segment starts at sample 1440, ends at 2980 / 48000 s
  // and keeps 1440 + 100 = 1540 samples, while the partial frame still counts as a whole chunk in
  // the percentage.
  const std::vector<Case> cases = {
      {"frames 0-99 speech, frame 100 not", 101 * 1440, [] { std::set<int> s; for (int k = 0; k < 100; ++k) s.insert(k); return s; }(),
       {{0.0f, 3.0f, 144000}}, "  VAD detected 99.0% speech (100/101 chunks)\n"},
      {"one speech frame", 3 * 1440, {1}, {{0.03f, 0.06f, 1440}}, "  VAD detected 33.3% speech (1/3 chunks)\n"},
      {"ends in speech with a short last frame", 2 * 1440 + 100, {1, 2}, {{0.03f, 2980.0f / 48000.0f, 1540}},
       "  VAD detected 66.7% speech (2/3 chunks)\n"},
      {"two runs stay apart", 6 * 1440, {0, 1, 3, 4}, {{0.0f, 0.06f, 2880}, {0.09f, 0.15f, 2880}},
       "  VAD detected 66.7% speech (4/6 chunks)\n"},
      {"no speech", 4 * 1440, {}, {}, "  VAD detected 0.0% speech (0/4 chunks)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On the 16-bit scale 0.5 is 16383.5, which is cut to 16383. The segment's samples therefore
    // come back slightly below 0.5, while the printed levels still show 0.5000.
    std::vector<float> samples(c.samples, 0.5f);
    ScriptedDetector detector(c.speech);
    std::vector<SpeechSegment> got;
    auto console = capture([&] { got = detect_speech_segments(samples, true, 48000, detector); });
    // Rounds up to whole frames: 2980 samples give (2980 + 1439) / 1440 = 3.
    EXPECT_EQ(detector.frames_seen, static_cast<int>((c.samples + 1439) / 1440));
    ASSERT_EQ(got.size(), c.segments.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Times are compared exactly, without tolerance, so even a reordering of the float
      // arithmetic behind them can fail here.
      EXPECT_EQ(got[i].start_time, c.segments[i].start);
      EXPECT_EQ(got[i].end_time, c.segments[i].end);
      EXPECT_EQ(got[i].samples.size(), c.segments[i].samples);
      EXPECT_TRUE(got[i].is_remote);
      // Through 16 bits and back.
      EXPECT_EQ(got[i].samples.front(), 16383.0f / 32767.0f);
    }
    EXPECT_EQ(console.out, fmt::format("  Running VAD for Remote speaker...\n"
                                       "  Audio levels - max: 0.5000, avg: 0.5000\n"
                                       "{}  Found {} speech segments for Remote\n",
                                       c.summary, c.segments.size()));
  }
}

// The second frame has 10 real samples, at indexes 0 to 9, and zeros from index 10 on. The segment
// must come out with 1450 samples, not 2880, or the padding would be heard and would shift what
// follows.
TEST(DetectSpeechSegments, PadsTheLastFrameForTheDetectorOnly) {
  std::vector<float> samples(1440 + 10, 1.0f);
  ScriptedDetector detector({0, 1});
  std::vector<SpeechSegment> got;
  capture([&] { got = detect_speech_segments(samples, false, 48000, detector); });
  ASSERT_EQ(detector.last_frame.size(), 1440u);
  EXPECT_EQ(detector.last_frame[9], 32767);
  EXPECT_EQ(detector.last_frame[10], 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].samples.size(), 1450u);
}

TEST(DetectSpeechSegments, EmptyRecordingAndDetectorErrors) {
  ScriptedDetector none({});
  // With no samples there is no frame to classify. The average is 0 / 0 and is printed as NaN,
  // whereas the speech percentage is reported as 0.0 for zero chunks.
  auto empty = capture([&] { EXPECT_TRUE(detect_speech_segments({}, false, 48000, none).empty()); });
  EXPECT_EQ(empty.out,
            "  Running VAD for User speaker...\n"
            "  Audio levels - max: 0.0000, avg: NaN\n"
            "  VAD detected 0.0% speech (0/0 chunks)\n"
            "  Found 0 speech segments for User\n");

  // A frame the detector fails on counts as silence and splits the run.
  std::vector<float> samples(3 * 1440, 0.1f);
  // Frame 1 is in both sets and so fails. That leaves frame 0, ending at 0.03, and frame 2,
  // starting at 0.06, as separate segments.
  ScriptedDetector failing({0, 1, 2}, {1});
  std::vector<SpeechSegment> got;
  auto console = capture([&] { got = detect_speech_segments(samples, false, 48000, failing); });
  EXPECT_EQ(console.err, "  VAD prediction error: scripted failure\n");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].end_time, 0.03f);
  EXPECT_EQ(got[1].start_time, 0.06f);

  // No detector is passed here. The rate is refused with an error instead of the audio being
  // resampled, so callers must bring 48 kHz.
  auto wrong_rate = capture([&] { detect_speech_segments(samples, false, 44100); });
  EXPECT_EQ(wrong_rate.error, "VAD requires 48kHz audio, got 44100Hz");
}

TEST(DetectSpeechSegments, WebRtcDetectorFindsSpokenWordsAndNotSilence) {
  TempDir dir;
  const auto speech = dir.file("speech.wav");
  // Needs espeak-ng and sox on the machine. The second command runs only if the first succeeds,
  // and the assertion ends the test before a file that was not produced is opened.
  ASSERT_EQ(std::system(fmt::format("espeak-ng -w {0}.raw.wav 'Good morning, shall we begin the meeting' && "
                                    "sox {0}.raw.wav -r 48000 -e floating-point -b 32 {0} 2>/dev/null",
                                    speech)
                            .c_str()),
            0);
  auto reader = audio::WavReader::open(speech);
  std::vector<float> words = reader.read_f32(32767.0f);
  // One second of silence, the words, one second of silence.
  std::vector<float> samples(48000, 0.0f);
  samples.insert(samples.end(), words.begin(), words.end());
  samples.resize(samples.size() + 48000, 0.0f);
  // The words start after 48000 zero samples, at 1.0 s, so their end is 1.0 s plus their own
  // length.
  const float words_end = 1.0f + static_cast<float>(words.size()) / 48000.0f;

  std::vector<SpeechSegment> got;
  capture([&] { got = detect_speech_segments(samples, false, 48000); });
  ASSERT_FALSE(got.empty());
  // The real detector's edges are not exact to the frame: a segment may start up to 0.1 s before
  // the words and end up to 0.6 s after them.
  EXPECT_GE(got.front().start_time, 0.9f);
  EXPECT_LE(got.back().end_time, words_end + 0.6f);
  float speech_seconds = 0;
  for (const auto& s : got) speech_seconds += s.end_time - s.start_time;
  // Pauses between words may be left out, but more than half of the spoken stretch has to be
  // found. Without this bound, a single stray frame would pass.
  EXPECT_GT(speech_seconds, 0.5f * (words_end - 1.0f));

  std::vector<float> silence(3 * 48000, 0.0f);
  capture([&] { got = detect_speech_segments(silence, true, 48000); });
  EXPECT_TRUE(got.empty());
}

// A segment of constant samples (value marks it), times on the recording.
SpeechSegment seg(bool remote, float start, float end, float value) {
  // The count is cut to a whole number, so a float difference just under the wanted length loses a
  // sample. 4.2 to 5.0 works: 4.2f lies slightly below 4.2, and the product lands just above
  // 38400.
  return {std::vector<float>(static_cast<std::size_t>((end - start) * 48000.0f), value), start, end, remote};
}

struct Chunk {
  bool remote;
  float start, end;
  // Runs of (value, count) that make up the samples.
  std::vector<std::pair<float, std::size_t>> runs;
};

// Folds samples into runs so that a mismatch prints a few pairs instead of thousands of floats.
// Exact comparison works because the merge copies values and adds zeros without computing new
// ones. An empty input gives no runs.
std::vector<std::pair<float, std::size_t>> runs_of(const std::vector<float>& s) {
  std::vector<std::pair<float, std::size_t>> runs;
  for (float v : s) {
    // A new run starts at zero because the line below counts the current sample for new and
    // continued runs alike.
    if (runs.empty() || runs.back().first != v) runs.push_back({v, 0});
    ++runs.back().second;
  }
  return runs;
}

TEST(MergeSegments, LaysBothSpeakersEndToEnd) {
  struct Case {
    const char* name;
    std::vector<SpeechSegment> user, remote;
    float user_offset;
    std::vector<Chunk> chunks;
  };
  const bool U = false, R = true;
  std::vector<Case> cases;
  // The second of silence belongs to the chunk before the change and replaces the real gap: the
  // first chunk is 2 s of speech plus 1 s, so the remote speaker starts at 3.0 although the
  // recording has 2.5.
  cases.push_back({"speaker changes add one second",
                   {seg(U, 0.0f, 2.0f, 0.1f), seg(U, 4.2f, 5.0f, 0.3f)},
                   {seg(R, 2.5f, 4.0f, 0.2f)},
                   0.0f,
                   {{U, 0.0f, 3.0f, {{0.1f, 96000}, {0.0f, 48000}}},
                    {R, 3.0f, 5.5f, {{0.2f, 72000}, {0.0f, 48000}}},
                    {U, 5.5f, 6.3f, {{0.3f, 38400}}}}});
  cases.push_back({"a pause up to 15 s stays as silence",
                   {seg(U, 0.0f, 2.0f, 0.1f), seg(U, 10.0f, 12.0f, 0.2f)},
                   {},
                   0.0f,
                   {{U, 0.0f, 12.0f, {{0.1f, 96000}, {0.0f, 384000}, {0.2f, 96000}}}}});
  // The third segment starts 1 s after the second on the recording. The second, however, was moved
  // to end at 4.0 on the merged timeline, so the gap is measured as 23 - 4 = 19 s and is cut as
  // well.
  cases.push_back({"longer pauses are cut, measured on the merged timeline",
                   {seg(U, 0.0f, 2.0f, 0.1f), seg(U, 20.0f, 22.0f, 0.2f), seg(U, 23.0f, 25.0f, 0.3f)},
                   {},
                   0.0f,
                   {{U, 0.0f, 2.0f, {{0.1f, 96000}}}, {U, 2.0f, 4.0f, {{0.2f, 96000}}}, {U, 4.0f, 6.0f, {{0.3f, 96000}}}}});
  cases.push_back({"equal starts: microphone first",
                   {seg(U, 1.0f, 2.0f, 0.1f)},
                   {seg(R, 1.0f, 2.0f, 0.2f)},
                   0.0f,
                   {{U, 1.0f, 3.0f, {{0.1f, 48000}, {0.0f, 48000}}}, {R, 3.0f, 4.0f, {{0.2f, 48000}}}}});
  // The offset turns the microphone's 0.0 into 1.5, which sorts after the remote segment at 1.0.
  // Sorting first would put the microphone in front.
  cases.push_back({"microphone offset moves its segments before sorting",
                   {seg(U, 0.0f, 1.0f, 0.1f)},
                   {seg(R, 1.0f, 2.0f, 0.2f)},
                   1.5f,
                   {{R, 1.0f, 3.0f, {{0.2f, 48000}, {0.0f, 48000}}}, {U, 3.0f, 4.0f, {{0.1f, 48000}}}}});
  // The second segment starts inside the first, yet all its 48000 samples are kept, so the chunk
  // ends at 2.0 + 1.0 = 3.0 and not at 2.5.
  cases.push_back({"overlapping speech of one speaker is appended",
                   {seg(U, 0.0f, 2.0f, 0.1f), seg(U, 1.5f, 2.5f, 0.2f)},
                   {},
                   0.0f,
                   {{U, 0.0f, 3.0f, {{0.1f, 96000}, {0.2f, 48000}}}}});
  cases.push_back({"nothing to merge", {}, {}, 0.0f, {}});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The inputs are moved out of the case, which is why the loop variable is not const; from here
    // on only the expected chunks may be read.
    auto got = merge_segments(std::move(c.user), std::move(c.remote), c.user_offset, 0.0f);
    ASSERT_EQ(got.size(), c.chunks.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].is_remote, c.chunks[i].remote);
      EXPECT_FLOAT_EQ(got[i].start_time, c.chunks[i].start);
      EXPECT_FLOAT_EQ(got[i].end_time, c.chunks[i].end);
      EXPECT_EQ(runs_of(got[i].samples), c.chunks[i].runs);
    }
  }
}

TEST(WriteSegmentsWav, PlacesChunksAtTheirTimesInA16BitFile) {
  TempDir dir;
  const auto path = dir.file("merged.wav");
  // The first chunk starts at 2.0 s, so 96000 zero samples come before it. The value 1.5 is out of
  // range and must be limited to 32767 instead of wrapping round.
  std::vector<SpeechSegment> chunks = {
      {std::vector<float>(48000, -1.0f), 2.0f, 3.0f, false},
      {std::vector<float>(24000, 1.5f), 3.0f, 3.5f, true},
  };
  auto console = capture([&] { write_segments_wav(chunks, path); });
  EXPECT_EQ(console.error, "");
  EXPECT_EQ(console.out, "  Total duration: 3.5s (168000 samples @ 48kHz mono)\n");
  // Python's own wave module reads the file, so an error shared by this program's writer and
  // reader would not go unnoticed. The unnamed stream closes at the end of the statement, before
  // the script is run.
  std::ofstream(dir.file("check.py")) << "import wave,struct,sys\n"
                                         "w=wave.open(sys.argv[1])\n"
                                         "n=w.getnframes()\n"
                                         "d=struct.unpack('<%dh'%n,w.readframes(n))\n"
                                         "runs=[]\n"
                                         "for v in d:\n"
                                         "  if runs and runs[-1][0]==v: runs[-1][1]+=1\n"
                                         "  else: runs.append([v,1])\n"
                                         "print(w.getnchannels(),w.getsampwidth(),w.getframerate(),runs)\n";
  EXPECT_EQ(harkwell::testing::run("/usr/bin/python3 " + dir.file("check.py") + " " + path),
            "1 2 48000 [[0, 96000], [-32767, 48000], [32767, 24000]]\n");

  // An empty list still replaces the earlier file with a valid one that is nothing but its 44-byte
  // header.
  auto empty = capture([&] { write_segments_wav({}, path); });
  EXPECT_EQ(empty.out, "  Total duration: 0.0s (0 samples @ 48kHz mono)\n");
  EXPECT_EQ(harkwell::testing::run("/usr/bin/python3 " + dir.file("check.py") + " " + path), "1 2 48000 []\n");
  EXPECT_EQ(harkwell::testing::read_file(path).size(), 44u);

  auto failed = capture([&] { write_segments_wav(chunks, dir.file("missing/merged.wav")); });
  EXPECT_EQ(failed.error, "Failed to create WAV writer: No such file or directory (os error 2)");
}

// The merged file is 3 s: a 44-byte header and 288,000 bytes of samples, written 8,192 at a time.
TEST(WriteSegmentsWav, AFullDiskLeavesWhatWasAtThePath) {
  const std::vector<SpeechSegment> chunks = {{std::vector<float>(48000, 0.5f), 2.0f, 3.0f, false}};
  struct Case {
    const char* name;
    long room;
    const char* error;
  };
  // Room below 44 bytes fails while the header is written. With 287,000, the header and 35 full
  // blocks (286,764 bytes) fit and the last 1,280 bytes do not, which surfaces when the file is
  // finalised. With 288,044 everything fits once, but writing the sizes at the end needs room
  // again.
  const Case cases[] = {
      {"full from the first byte", 0, "Failed to create WAV writer: No space left on device (os error 28)"},
      {"full within the header", 20, "Failed to create WAV writer: No space left on device (os error 28)"},
      {"full in the middle of the samples", 100'000, "Failed to write sample: No space left on device (os error 28)"},
      {"full before the last samples", 287'000, "Failed to finalize WAV file: No space left on device (os error 28)"},
      {"full as the sizes are written", 288'044, "Failed to finalize WAV file: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (earlier ? ", over an earlier merged file" : ""));
      // A fresh directory for each pass keeps the entry counts below meaningful.
      TempDir dir;
      const auto path = dir.file("merged.wav");
      if (earlier) std::ofstream(path) << "an earlier run's merged file";
      const auto before = harkwell::testing::read_file(path);
      // Held in an optional so that the limit can be lifted in mid-scope, before the checks and
      // the second write.
      std::optional<test_support::SmallDisk> disk(c.room);
      auto console = capture([&] { write_segments_wav(chunks, path); });
      disk.reset();
      EXPECT_EQ(console.error, c.error);
      EXPECT_EQ(fs::exists(path), earlier);
      EXPECT_EQ(harkwell::testing::read_file(path), before);
      // Counting entries catches a partly written file left under another name.
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), earlier ? 1 : 0);
      // With room again the file is written whole, in place of what was there.
      auto again = capture([&] { write_segments_wav(chunks, path); });
      EXPECT_EQ(again.error, "");
      EXPECT_EQ(fs::file_size(path), 288'044u);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
    }
  }
}

}  // namespace
}  // namespace harkwell

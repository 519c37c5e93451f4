/*
 * Exercises transcription from the inside out: splitting long audio into windows, trimming text,
 * turning chunks into segments through temporary files, and then the pipeline's path checks and
 * first two steps. Scripted functions stand in for the speech model, so each test decides which
 * chunk yields text, yields nothing or throws. The coroutines run to their end through run_task,
 * inside capture, which gathers the printed lines and the text of a failure for comparison. Tests
 * that touch files work in a scratch folder of their own, where chunk files appear under temp.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "platform/runtime/runtime.h"
#include "src/audio/wav_float_writer.h"
#include "src/audio/wav_reader.h"
#include "src/transcription/pipeline.h"
#include "src/transcription/transcriber_state.h"
#include "tests/support/planted.h"
#include "tests/support/small_disk.h"
#include "tests/transcription/test_support.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;
using harkwell::testing::capture;
using harkwell::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Blocks until the task has finished. The tests depend on this: their coroutine lambdas read
// captures that live in the lambda object and in local variables, so these must still exist
// whenever the task resumes.
template <class T>
T run_task(rt::Task<T> task) {
  return rt::Runtime::global().block_on(std::move(task));
}

TEST(TranscribeInWindows, LongAudioGoesInOverlappingWindows) {
  struct Case {
    const char* name;
    std::size_t samples;
    std::vector<std::pair<std::size_t, std::size_t>> windows;
    const char* console;
  };
  // At 16,000 samples a second a window is 300 s or 4,800,000 samples, and the next one starts 290
  // s or 4,640,000 samples later, which leaves 10 s of overlap. Exactly 480 s still goes in one
  // pass; 0.1 s more is split. For 600 s the starts are 0, 290 and 580 s, and the last window is
  // cut to the remaining 20 s.
  const std::vector<Case> cases = {
      {"480.0 s in one pass", 7'680'000, {{0, 7'680'000}}, ""},
      {"480.1 s in two windows", 7'681'600, {{0, 4'800'000}, {4'640'000, 7'681'600}},
       "⚠️  Long audio detected (8.0 min). Processing in chunks...\n"
       "  Processing chunk 1: 0.0s - 300.0s (300.0s)\n"
       "  Processing chunk 2: 290.0s - 480.1s (190.1s)\n"
       "✓ Processed 2 chunks\n"},
      {"600 s in three windows", 9'600'000, {{0, 4'800'000}, {4'640'000, 9'440'000}, {9'280'000, 9'600'000}},
       "⚠️  Long audio detected (10.0 min). Processing in chunks...\n"
       "  Processing chunk 1: 0.0s - 300.0s (300.0s)\n"
       "  Processing chunk 2: 290.0s - 590.0s (300.0s)\n"
       "  Processing chunk 3: 580.0s - 600.0s (20.0s)\n"
       "✓ Processed 3 chunks\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples(c.samples);
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    TranscriptionResult result;
    auto console = capture([&] {
      result = transcribe_in_windows(samples, 16000, [&](std::span<const float> w) {
        // The offset comes from subtracting pointers, which is valid only while each window is a
        // view into samples. A window handed over as a copy would break this.
        const std::size_t start = static_cast<std::size_t>(w.data() - samples.data());
        // Recorded before the answer is chosen, so seen.size() is the window's number counted from
        // one, and the words become w1 and w3.
        seen.push_back({start, start + w.size()});
        // The second window hears nothing; the others one word at 1 s.
        if (seen.size() == 2) return TranscriptionResult{};
        const std::string word = fmt::format("w{}", seen.size());
        return TranscriptionResult{word, {{word, 1.0f, 2.0f}}};
      });
    });
    EXPECT_EQ(seen, c.windows);
    EXPECT_EQ(console.out, c.console);
    if (c.windows.size() == 3) {
      // The empty middle window must not leave a second blank between the words.
      EXPECT_EQ(result.text, "w1 w3");
      ASSERT_EQ(result.tokens.size(), 2u);
      // Token times are given relative to their window and must come back relative to the whole
      // audio: the third window starts at 9,280,000 / 16,000 = 580 s, so 1 s and 2 s become 581 s
      // and 582 s.
      EXPECT_EQ(result.tokens[1], (TimedToken{"w3", 581.0f, 582.0f}));
    }
  }
}

// This length makes three windows. The count of two calls shows that the third is not tried after
// the failure and that no partial result is returned.
TEST(TranscribeInWindows, AFailingWindowFailsTheWhole) {
  std::vector<float> samples(9'600'000);
  int calls = 0;
  auto console = capture([&] {
    transcribe_in_windows(samples, 16000, [&](std::span<const float>) -> TranscriptionResult {
      if (++calls == 2) throw std::runtime_error("Ort error: boom");
      return {"fine", {}};
    });
  });
  EXPECT_EQ(console.error, "Ort error: boom");
  EXPECT_EQ(calls, 2);
}

// Most of these blanks take several bytes in UTF-8, so the trimming has to go by whole code
// points. The accented letter before a trailing blank must keep both of its bytes.
TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  hello world \n", "hello world"},
      {"\u00A0\u3000text\u2003\u205F", "text"},
      {" \t\r\n ", ""},
      {"", ""},
      {"caf\u00E9 ", "caf\u00E9"},
      {"\u200Bzero width stays\u200B", "\u200Bzero width stays\u200B"},  // not White_Space
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

// The sample count follows from the times at 48 kHz, so 0.5 s gives 24,000 samples, all at a
// constant 0.25.
SpeechSegment chunk(float start, float end, bool remote = false) {
  return {std::vector<float>(static_cast<std::size_t>((end - start) * 48000.0f), 0.25f), start, end, remote};
}

// Of twelve chunks, number 2 is skipped, which leaves eleven files for the model. Number 4 then
// throws and number 7 yields only white space, so nine segments remain.
TEST(TranscribeChunks, SkipsShortChunksAndSurvivesFailures) {
  TempDir dir;
  std::vector<SpeechSegment> chunks;
  for (int i = 0; i < 12; ++i) chunks.push_back(chunk(float(i), float(i) + 0.5f, i % 2 == 1));
  chunks[2] = chunk(2.0f, 2.29f);         // too short: skipped without a word
  // Two samples are enough here because the length is judged by the times, not by the samples.
  // Starting at zero keeps the difference exactly 0.3f; a later start could round it to just below
  // or above the limit.
  chunks[3] = {{0.25f, 0.25f}, 0.0f, 0.3f};  // exactly 0.3 s: transcribed
  // A file that is not ours: it stays, and so does the folder that holds it.
  fs::create_directories(dir.path() / "temp");
  std::ofstream(dir.file("temp/stale.txt")) << "x";

  std::vector<std::string> files;
  auto transcriber = [&](const std::string& model, const std::string& wav) -> rt::Task<TranscriptionResult> {
    EXPECT_EQ(model, "/models/ctc");
    files.push_back(wav);
    // The chunk file holds the chunk's samples as 48 kHz float.
    auto reader = audio::WavReader::open(wav);
    EXPECT_EQ(reader.spec().sample_format, audio::SampleFormat::Float);
    EXPECT_EQ(reader.spec().sample_rate, 48000u);
    // Turns the number of the call into the index of the chunk. From the third call on one is
    // added for the skipped chunk 2, so the third call stands for chunk 3.
    const std::size_t position = files.size() - 1 + (files.size() > 2 ? 1 : 0);
    // With a scale of 1 the floats come back as they were stored, so exact equality is expected.
    EXPECT_EQ(reader.read_f32(1.0f), chunks[position].samples);
    // One failing chunk must cost only its own segment and a warning, and the run goes on.
    if (position == 4) throw std::runtime_error("Config error: broken");
    // White space alone counts as nothing heard: no segment and, unlike the failure above, no
    // warning.
    if (position == 7) co_return TranscriptionResult{" \n\t", {}};
    co_return TranscriptionResult{fmt::format("  turn {}\n", position), {}};
  };
  std::vector<TranscribedSegment> segments;
  auto console = capture([&] {
    segments = run_task(transcribe_chunks(chunks, "/models/ctc", dir.path().string(), transcriber));
  });
  ASSERT_EQ(console.error, "");
  ASSERT_EQ(files.size(), 11u);
  EXPECT_EQ(files[2], dir.file("temp") + "/temp_segment_3.wav");
  // The warning gives the index in the chunk list. Counting the calls made so far would give 3,
  // because chunk 2 was skipped.
  EXPECT_EQ(console.err, "    Warning: Failed to transcribe segment 4: Config error: broken\n");
  EXPECT_THAT(console.out, ::testing::StartsWith("  Transcribing 12 conversation turns...\n"
                                                "    Progress: 10/12 turns transcribed\n"
                                                "  Completed 9 conversation turns\n"
                                                "  Transcription completed in "));
  // The elapsed time varies from run to run, so only its form is checked: two decimals, at the
  // very end of the output.
  EXPECT_TRUE(std::regex_search(console.out, std::regex("in [0-9]+\\.[0-9]{2}s\n$"))) << console.out;
  ASSERT_EQ(segments.size(), 9u);
  EXPECT_EQ(segments[0].text, "turn 0");
  // Segments keep the order of the chunks but close the gaps. The third one comes from chunk 3 as
  // 2 was skipped, and the fourth from chunk 5 as 4 failed.
  EXPECT_EQ(segments[2].text, "turn 3");
  EXPECT_EQ(segments[2].end_time, 0.3f);
  EXPECT_EQ(segments[3].text, "turn 5");
  EXPECT_TRUE(segments[3].is_remote);
  EXPECT_TRUE(fs::exists(dir.file("temp/stale.txt")));
  // The only entry left is the foreign text file, so all eleven chunk files are gone, including
  // those of the chunks that failed or heard nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "temp"), fs::directory_iterator{}), 1);
  // With the foreign file gone nothing keeps the folder, so the next run has to remove it.
  fs::remove(dir.file("temp/stale.txt"));
  ChunkTranscriber quiet = [](const std::string&, const std::string&) -> rt::Task<TranscriptionResult> {
    co_return TranscriptionResult{"ok", {}};
  };
  capture([&] { run_task(transcribe_chunks(chunks, "/models/ctc", dir.path().string(), quiet)); });
  EXPECT_FALSE(fs::exists(dir.path() / "temp"));  // our own empty working folder goes

  // A working folder that cannot be made ends the run.
  std::ofstream(dir.file("blocker")) << "x";
  // The working folder given here is a regular file, so no temp folder can be made below it.
  // Unlike a failing chunk, this ends the whole run.
  auto blocked = capture([&] { run_task(transcribe_chunks(chunks, "/m", dir.file("blocker"), transcriber)); });
  EXPECT_THAT(blocked.error, HasSubstr("Failed to create temp directory: "));
}

// A model that cannot be loaded or run fails every chunk: that is no meeting without speech.
TEST(TranscribeChunks, FailsWithTheFirstReasonWhenNoChunkWentThroughTheModel) {
  struct Case {
    const char* name;
    std::vector<SpeechSegment> chunks;
    std::vector<const char*> answers;  // per chunk given to the model: its text, or "!" and the failure
    const char* error;                 // "": the run goes on
    std::size_t segments;
  };
  const std::vector<SpeechSegment> three = {chunk(0.0f, 0.5f), chunk(1.0f, 1.5f, true), chunk(2.0f, 2.5f)};
  // The run fails only if at least one chunk reached the model and every one that did threw. An
  // empty answer counts as having gone through, so a single one among failures is enough to go on
  // with no segments. Chunks below the length limit do not reach the model and therefore cause no
  // failure either.
  const Case cases[] = {
      {"every chunk fails", three, {"!Config error: first", "!Ort error: second", "!Config error: third"},
       "Config error: first", 0},
      {"every chunk fails but one", three, {"!Config error: first", "words", "!Config error: third"}, "", 1},
      {"every chunk heard nothing", three, {"", " \n", ""}, "", 0},
      {"one chunk heard nothing, the others fail", three, {"!Config error: first", "", "!Config error: third"}, "", 0},
      {"every chunk too short for the model", {chunk(0.0f, 0.2f), chunk(1.0f, 1.29f)}, {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::size_t calls = 0;
    ChunkTranscriber scripted = [&](const std::string&, const std::string&) -> rt::Task<TranscriptionResult> {
      // A call beyond the script makes at() throw, and the comparison of calls with the number of
      // answers also catches a chunk that was not sent.
      const std::string answer = c.answers.at(calls++);
      if (answer.starts_with("!")) throw std::runtime_error(answer.substr(1));
      co_return TranscriptionResult{answer, {}};
    };
    std::vector<TranscribedSegment> segments;
    auto console =
        capture([&] { segments = run_task(transcribe_chunks(c.chunks, "/m", dir.path().string(), scripted)); });
    EXPECT_EQ(calls, c.answers.size());
    EXPECT_EQ(console.error, c.error);
    EXPECT_EQ(segments.size(), c.segments);
    // Each failed chunk still has its warning; a failed run has no closing lines.
    EXPECT_EQ(std::string(c.error).empty(), console.out.find("  Completed ") != std::string::npos) << console.out;
    if (!std::string(c.error).empty()) {
      EXPECT_THAT(console.err,
                  ::testing::StartsWith(fmt::format("    Warning: Failed to transcribe segment 0: {}\n", c.error)));
    }
    // The working folder has to go after a failed run just as after a successful one.
    EXPECT_FALSE(fs::exists(dir.path() / "temp"));
  }
}

TEST(TranscribeChunks, ChunkFilesLeftByAnEarlierRunGoAndNothingElse) {
  TempDir dir;
  fs::create_directories(dir.path() / "temp" / "temp_segment_9.wav");  // a folder of that name stays
  struct Name {
    const char* name;
    bool ours;
  };
  // Ours means the prefix, one or more digits and a lower-case .wav, with nothing before, between
  // or after. The near misses each break one part of that and must survive, since deleting too
  // much would cost somebody else's file.
  const std::vector<Name> names = {
      {"temp_segment_0.wav", true},    {"temp_segment_17.wav", true},  {"temp_segment_123456.wav", true},
      {"temp_segment_.wav", false},    {"temp_segment_1.wav.bak", false}, {"temp_segment_1a.wav", false},
      {"temp_segment_-1.wav", false},  {"temp_segment_1.WAV", false},  {"xtemp_segment_1.wav", false},
      {"temp_segment_ 1.wav", false},  {"notes.txt", false},
  };
  for (const auto& n : names) {
    std::ofstream(dir.file(std::string("temp/") + n.name)) << "x";
    // The name rule is checked directly here, and the run below then has to delete by the same
    // rule.
    EXPECT_EQ(is_chunk_file_name(n.name), n.ours) << n.name;
  }
  // A link of our name pointing elsewhere: the link is not a plain file of ours; its target stays.
  std::ofstream(dir.file("outside.wav")) << "keep";
  fs::create_symlink(dir.file("outside.wav"), dir.file("temp/temp_segment_5.wav"));

  std::vector<SpeechSegment> chunks = {chunk(0.0f, 0.5f)};  // this run writes temp_segment_0.wav itself
  ChunkTranscriber quiet = [](const std::string&, const std::string&) -> rt::Task<TranscriptionResult> {
    co_return TranscriptionResult{"ok", {}};
  };
  // Removes the old files that match and also its own chunk file, so temp_segment_0.wav is
  // expected to be absent although this run wrote it anew.
  capture([&] { run_task(transcribe_chunks(chunks, "/models/ctc", dir.path().string(), quiet)); });
  for (const auto& n : names)
    EXPECT_EQ(fs::exists(dir.file(std::string("temp/") + n.name)), !n.ours) << n.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / "temp" / "temp_segment_9.wav"));
  // Removing the link would be as wrong as removing its target: a matching name is not enough, the
  // entry must also be a plain file.
  EXPECT_TRUE(fs::is_symlink(dir.file("temp/temp_segment_5.wav")));
  EXPECT_EQ(fs::file_size(dir.file("outside.wav")), 4u);
}

// Errors end the listing and do not throw, so a folder that is missing gives an empty list.
std::vector<std::string> chunk_files_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_chunk_file_name(it->path().filename().string())) out.push_back(it->path().filename().string());
  }
  return out;
}

// A run that a full disk ends leaves no chunk file behind (each chunk file is 96,068 bytes).
TEST(TranscribeChunks, NoChunkFileStaysWhenAFullDiskEndsTheRun) {
  std::vector<SpeechSegment> chunks = {chunk(0.0f, 0.5f), chunk(1.0f, 1.5f), chunk(2.0f, 2.5f)};
  struct Case {
    const char* name;
    long room;  // bytes the disk takes
    const char* error;
  };
  // A chunk has 24,000 samples of 4 bytes, 96,000 in all, plus 68 bytes of header. Room for 96,000
  // therefore takes nearly everything and fails only on finishing the file, while 146,068 takes
  // the first file whole and leaves 50,000 bytes for the second.
  const Case cases[] = {
      {"the disk is full from the first byte", 0, "Failed to write sample: "},
      {"the disk fills in the middle of the first chunk", 50'000, "Failed to write sample: "},
      {"the disk fills as the first chunk is finished", 96'000, "Failed to finalize WAV: "},
      {"the disk fills in the second chunk", 96'068 + 50'000, "Failed to write sample: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "temp");
    std::ofstream(dir.file("temp/notes.txt")) << "x";  // keeps the folder, so what is left shows
    ChunkTranscriber transcriber = [&](const std::string&, const std::string& wav) -> rt::Task<TranscriptionResult> {
      EXPECT_TRUE(fs::exists(wav)) << c.name;
      co_return TranscriptionResult{"ok", {}};
    };
    // Set up only after the folder and the note are written, so that these do not use up the room.
    // The optional allows the limit to be lifted before the checks and before the scratch folder
    // is cleaned up.
    std::optional<test_support::SmallDisk> disk(c.room);
    auto console = capture([&] { run_task(transcribe_chunks(chunks, "/m", dir.path().string(), transcriber)); });
    disk.reset();
    // A chunk file that cannot be written ends the run, whereas a chunk the model fails on is
    // merely warned about.
    EXPECT_THAT(console.error, HasSubstr(c.error)) << c.name;
    EXPECT_EQ(chunk_files_in(dir.path() / "temp"), std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(fs::exists(dir.file("temp/notes.txt"))) << c.name;
  }
}

// A FIFO (or a link) at a chunk's name is refused at once: never waited on, never written through.
TEST(TranscribeChunks, APlantedChunkNameIsNeitherWaitedOnNorFollowed) {
  std::vector<SpeechSegment> chunks = {chunk(0.0f, 0.5f)};
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& at, const fs::path&) { test_support::plant_fifo(at); }},
      {"a link to a file elsewhere", [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir.path() / "temp");
    // The name this run gives its first chunk. Neither a FIFO nor a link is a plain file, so the
    // clearing of old chunk files leaves it, and it is still there when the chunk is to be
    // written.
    const fs::path at = dir.path() / "temp" / "temp_segment_0.wav";
    const fs::path outside = dir.path() / "outside.wav";
    std::ofstream(outside) << "keep";
    c.plant(at, outside);
    ChunkTranscriber quiet = [](const std::string&, const std::string&) -> rt::Task<TranscriptionResult> {
      co_return TranscriptionResult{"ok", {}};
    };
    const auto console = test_support::without_waiting_on(
        at, [&] { return capture([&] { run_task(transcribe_chunks(chunks, "/m", dir.path().string(), quiet)); }); },
        c.name);
    EXPECT_THAT(console.error, HasSubstr("Failed to create temp WAV: ")) << c.name;
    // The target still has the four bytes of its text, so nothing was written through the link or
    // truncated.
    EXPECT_EQ(fs::file_size(outside), 4u) << c.name;
  }
}

// Only names the paths and creates nothing. Each test makes the inputs it needs, which lets it
// choose what is missing.
TranscribeMeetingArgs args_in(const TempDir& dir) {
  return {dir.file("model"), dir.file("denoiser.onnx"), dir.file("mic.wav"), dir.file("system.wav"),
          dir.file("merged.wav"), dir.file("transcript.json"), dir.file("work")};
}

// For runs that must end before any chunk is transcribed. A call marks the test as failed but
// still returns an empty result, so the run can finish and its output be compared.
ChunkTranscriber never_called() {
  return [](const std::string&, const std::string&) -> rt::Task<TranscriptionResult> {
    ADD_FAILURE() << "no chunk expected";
    co_return TranscriptionResult{};
  };
}

TEST(RunTranscriptionPipeline, ChecksEveryPathBeforeReadingAudio) {
  TempDir dir;
  const auto args = args_in(dir);
  const std::string opening = fmt::format(
      "\n=== Meeting Transcription ===\nModel: {}\nMicrophone audio: {}\nSystem audio: {}\n"
      "Audio Output path: {}\nTranscription Output path: {}\n",
      args.model_path, args.mic_audio_path, args.system_audio_path, args.audio_output_path,
      args.transcription_output_path);
  // Each case creates one more of the inputs, in the order they are checked.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"", "Model file not found: " + args.model_path},
      {args.model_path, "Model file not found: " + args.denoise_model_path},
      {args.denoise_model_path, "Microphone audio file not found: " + args.mic_audio_path},
      {args.mic_audio_path, "System audio file not found: " + args.system_audio_path},
  };
  // The folder is kept between the steps, so each one gets past the check that stopped the
  // previous one and must stop at the next.
  for (const auto& [create, message] : steps) {
    if (create == args.model_path) fs::create_directories(create);  // a folder passes
    else if (!create.empty()) std::ofstream(create) << "x";
    auto console = capture([&] { run_task(run_transcription_pipeline(args, never_called())); });
    EXPECT_EQ(console.error, message);
    // Equality, not a substring: a missing file must end the run before a single line about
    // loading is printed.
    EXPECT_EQ(console.out, opening);
  }
}

TEST(RunTranscriptionPipeline, TwoSilentRecordingsEndAfterDetection) {
  TempDir dir;
  auto args = args_in(dir);
  fs::create_directories(args.model_path);
  fs::create_directories(args.denoise_model_path);  // exists, yet loads as no model: denoising is skipped
  // One second at 48 kHz here and two seconds at 16 kHz below, so the silent pair also covers a
  // recording that needs resampling.
  harkwell::testing::write_float_wav(args.mic_audio_path, std::vector<float>(48000, 0.0f));
  harkwell::testing::write_float_wav(args.system_audio_path, std::vector<float>(32000, 0.0f), 16000);
  auto console = capture([&] { run_task(run_transcription_pipeline(args, never_called())); });
  EXPECT_EQ(console.error, "No speech detected in either audio file!");
  EXPECT_THAT(console.out, HasSubstr("Found 0 user speech segments\nFound 0 remote speech segments\n"));
  // With no speech in either track there is nothing to continue with, so the run stops before the
  // third step and writes no merged file.
  EXPECT_THAT(console.out, Not(HasSubstr("Step 3")));
  EXPECT_THAT(console.err, HasSubstr("  Failed to load denoiser: "));
  EXPECT_FALSE(fs::exists(args.audio_output_path));
}

// The system audio is prepared while the microphone's is, yet the lines keep the order
// of one recording after the other; a microphone that fails shows nothing of the other.
TEST(RunTranscriptionPipeline, StepOneLinesKeepTheirOrderWhileBothRecordingsLoad) {
  TempDir dir;
  auto args = args_in(dir);
  fs::create_directories(args.model_path);
  fs::create_directories(args.denoise_model_path);
  harkwell::testing::write_float_wav(args.mic_audio_path, std::vector<float>(48000, 0.0f));
  harkwell::testing::write_float_wav(args.system_audio_path, std::vector<float>(32000, 0.0f), 16000);
  auto console = capture([&] { run_task(run_transcription_pipeline(args, never_called())); });
  // The first part ends before the system audio's sample count, which depends on what the
  // resampler gives out. The microphone needs no resampling, so its 48,000 samples are stated
  // exactly.
  const std::vector<std::string> in_order = {
      "Step 1: Loading audio files...\nLoading microphone audio...\n  Sample rate: 48000Hz, Channels: 1, Bits: 32\n"
      "  Audio is silent, skipping normalization\n  Applying denoiser...\n  Loaded 48000 samples (1.00s)\n"
      "Loading system audio...\n  Sample rate: 16000Hz, Channels: 1, Bits: 32\n  Resampling from 16000Hz to 48kHz...\n"
      "  Audio is silent, skipping normalization\n  Applying denoiser...\n  Loaded ",
      "\nStep 2: Detecting speech segments...\n"};
  std::size_t at = 0;
  for (const auto& part : in_order) {
    // Each search starts where the last match ended, so the parts must come in this order and not
    // merely both be present.
    const std::size_t found = console.out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n--- in ---\n" << console.out;
    at = found + part.size();
  }
  const std::string failed = "  Failed to load denoiser: ";
  EXPECT_EQ(console.err.find(failed), 0u) << console.err;
  // The search begins past the first message, which stands at position 0, so a hit means there is
  // a second one.
  EXPECT_NE(console.err.find(failed, failed.size()), std::string::npos) << "one line for each recording";

  // Opening the stream truncates the recording, so the file exists and passes the path checks but
  // fails on its content.
  std::ofstream(args.mic_audio_path) << "not a wav file";
  auto broken = capture([&] { run_task(run_transcription_pipeline(args, never_called())); });
  EXPECT_EQ(broken.error, "Failed to open audio file: not a RIFF/WAVE file");
  EXPECT_THAT(broken.out, ::testing::EndsWith("Step 1: Loading audio files...\nLoading microphone audio...\n"));
  // The denoiser cannot load for the system audio here either, so an empty error output shows that
  // the other recording's warning was held back.
  EXPECT_EQ(broken.err, "");
}

// No model has been put into this new state, so both rounds clear a slot that is already empty.
// That must succeed with the same answer and line each time.
TEST(ClearTranscriber, EmptiesTheSlotAndAnswersNull) {
  auto state = new_transcriber_state();
  for (int i = 0; i < 2; ++i) {
    std::string answer;
    auto console = capture([&] { answer = run_task(clear_transcriber(state)); });
    EXPECT_EQ(answer, "null");
    EXPECT_EQ(console.out, "✓ Transcriber cleared\n");
  }
  // The slot can be read only under its lock, which has to be awaited and so needs a coroutine.
  // The lock is held in slot until the answer is returned.
  auto holds_model = [&]() -> rt::Task<bool> {
    auto slot = co_await state.transcriber->lock();
    co_return slot->has_value();
  };
  EXPECT_FALSE(run_task(holds_model()));
}

}  // namespace
}  // namespace harkwell

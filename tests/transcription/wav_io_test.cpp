/*
 * Checks the WAV reader and writers through files in a scratch folder that is removed when each
 * test ends. Reader tests build a file's bytes by hand, write them out, open them and compare the
 * format, the sample count and the samples with known values. Writer tests go the other way:
 * samples pass through a writer, and the finished file is compared with hand-built bytes, read
 * back by the reader or read by Python. Error tests compare the thrown message, and the last test
 * plants a FIFO or a link at the path before opening it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <cmath>
#include <regex>

#include <fmt/format.h>

#include "src/audio/wav_float_writer.h"
#include "src/audio/wav_peaks.h"
#include "src/audio/wav_reader.h"
#include "src/audio/wav_writer.h"
#include "tests/support/planted.h"
#include "tests/transcription/test_support.h"

namespace harkwell::audio {
namespace {

namespace fs = std::filesystem;
using harkwell::testing::TempDir;
using harkwell::testing::WavBytes;
using ::testing::HasSubstr;

// Masking keeps the low 24 bits of the two's complement value, so -1 becomes 0xFFFFFF and is
// stored as FF FF FF, and -8388608 becomes 0x800000, stored as 00 00 80.
std::vector<std::uint8_t> pcm24(const std::vector<std::int32_t>& values) {
  std::vector<std::uint8_t> out;
  for (auto v : values) harkwell::testing::put_le(out, static_cast<std::uint32_t>(v) & 0xFFFFFF, 3);
  return out;
}
std::vector<std::uint8_t> pcm32(const std::vector<std::int32_t>& values) {
  std::vector<std::uint8_t> out;
  for (auto v : values) harkwell::testing::put_le(out, static_cast<std::uint32_t>(v), 4);
  return out;
}

// One input file with what the reader must report and return for it. The divisor is passed on
// every read but changes the result of 16-bit files alone; rows of other widths expect their own
// full scale whatever it is.
struct ReadCase {
  const char* name;
  WavBytes file;
  float int16_divisor;
  SampleFormat format;
  std::uint16_t bits;
  std::vector<float> expected;
};

// The format tag comes before the bit width, both 16-bit integers, so swapped arguments would
// still compile. sub_tag reaches the file only when tag is 0xFFFE.
WavBytes bytes(std::uint16_t tag, std::uint16_t bits, std::vector<std::uint8_t> data, std::uint16_t channels = 1,
               std::uint16_t sub_tag = 1) {
  WavBytes w;
  w.tag = tag;
  w.sub_tag = sub_tag;
  w.bits = bits;
  w.channels = channels;
  w.data = std::move(data);
  return w;
}

TEST(WavReader, ConvertsEveryFormatByItsOwnFullScale) {
  using harkwell::testing::f32le;
  using harkwell::testing::pcm16;
  // Stereo 16-bit frames take 4 bytes: the four samples fill two frames, and the three bytes added
  // next cannot complete a third, so four samples are expected.
  auto crash_left = bytes(1, 16, pcm16({100, -100, 200, -200}), 2);
  crash_left.data.insert(crash_left.data.end(), {1, 2, 3});  // a partial frame at the end
  // Both size fields are zero, the state of a file whose header was never completed, so the length
  // has to come from the end of the file.
  crash_left.data_size_field = 0;
  crash_left.zero_riff_size = true;
  // The header claims 1000 data bytes where 6 exist; the reader must stop at the end of the file
  // and return three samples.
  auto overlong = bytes(1, 16, pcm16({1, 2, 3}));
  overlong.data_size_field = 1000;
  auto with_list = bytes(3, 32, f32le({0.5f}));
  with_list.extra_chunk = true;
  // The RIFF size agrees with the file's length here, so the data size of 0 is believed and the
  // LIST chunk is not taken for audio.
  auto empty_then_list = bytes(1, 16, {});
  empty_then_list.trailing_chunk = true;
  // Same bytes except for the RIFF size. With that at 0, the 34 bytes of the LIST chunk count as
  // samples: 17 of them, the first being "LI", 0x494C = 18764.
  auto empty_then_list_no_riff = empty_then_list;
  empty_then_list_no_riff.zero_riff_size = true;
  auto empty_wrong_riff = bytes(1, 16, pcm16({7, 8}));
  empty_wrong_riff.data_size_field = 0;
  // The RIFF size is 4096 more than the file holds, so the header is not taken as finished and the
  // two samples after the zero data size are read.
  empty_wrong_riff.riff_size_error = 4096;
  auto finished_empty_data = bytes(1, 16, pcm16({7, 8}));
  finished_empty_data.data_size_field = 0;  // bytes after a finished file's empty data chunk are no samples

  // Integers are divided by half their range: 4194304 / 8388608 = 0.5 in 24 bits, (1 << 30) / 2^31
  // = 0.5 in 32 bits. Nothing is clamped: -32768 over 32767 falls just below -1, and a float of -2
  // stays -2.
  const std::vector<ReadCase> cases = {
      {"unsigned 8-bit, 128 is zero", bytes(1, 8, {0, 128, 255}), 32767.0f, SampleFormat::Int, 8,
       {-1.0f, 0.0f, 127.0f / 128.0f}},
      {"16-bit over 32767", bytes(1, 16, pcm16({-32768, 0, 32767, 16384})), 32767.0f, SampleFormat::Int, 16,
       {-32768.0f / 32767.0f, 0.0f, 1.0f, 16384.0f / 32767.0f}},
      {"16-bit over 32768", bytes(1, 16, pcm16({-32768, 32767})), 32768.0f, SampleFormat::Int, 16,
       {-1.0f, 32767.0f / 32768.0f}},
      {"24-bit", bytes(1, 24, pcm24({-8388608, 8388607, 1, -1})), 32767.0f, SampleFormat::Int, 24,
       {-1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f, -1.0f / 8388608.0f}},
      {"32-bit", bytes(1, 32, pcm32({INT32_MIN, 1 << 30})), 32767.0f, SampleFormat::Int, 32, {-1.0f, 0.5f}},
      {"float as it is", bytes(3, 32, f32le({0.25f, -2.0f})), 32767.0f, SampleFormat::Float, 32, {0.25f, -2.0f}},
      {"extensible 24-bit", bytes(0xFFFE, 24, pcm24({4194304}), 1, 1), 32767.0f, SampleFormat::Int, 24, {0.5f}},
      {"extensible float", bytes(0xFFFE, 32, f32le({-0.75f}), 1, 3), 32767.0f, SampleFormat::Float, 32, {-0.75f}},
      {"zero sizes: read to the end, whole frames", crash_left, 32768.0f, SampleFormat::Int, 16,
       {100 / 32768.0f, -100 / 32768.0f, 200 / 32768.0f, -200 / 32768.0f}},
      {"data size past the end", overlong, 32768.0f, SampleFormat::Int, 16, {1 / 32768.0f, 2 / 32768.0f, 3 / 32768.0f}},
      {"padded chunk before data", with_list, 32767.0f, SampleFormat::Float, 32, {0.5f}},
      {"finished file: empty data chunk, then a LIST chunk", empty_then_list, 32768.0f, SampleFormat::Int, 16, {}},
      {"finished file: empty data chunk, then stray bytes", finished_empty_data, 32768.0f, SampleFormat::Int, 16, {}},
      {"RIFF size 0: empty data chunk read to the end", empty_then_list_no_riff, 32768.0f, SampleFormat::Int, 16,
       {18764 / 32768.0f, 21587 / 32768.0f, 26 / 32768.0f, 0.0f, 20041 / 32768.0f, 20294 / 32768.0f,
        21321 / 32768.0f, 21574 / 32768.0f, 14 / 32768.0f, 0.0f, 24908 / 32768.0f, 26230 / 32768.0f,
        12342 / 32768.0f, 13102 / 32768.0f, 12590 / 32768.0f, 12336 / 32768.0f, 0.0f}},
      {"RIFF size wrong: empty data chunk read to the end", empty_wrong_riff, 32768.0f, SampleFormat::Int, 16,
       {7 / 32768.0f, 8 / 32768.0f}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file("in.wav");
    c.file.write(path);
    auto reader = WavReader::open(path);
    EXPECT_EQ(reader.spec().sample_format, c.format);
    EXPECT_EQ(reader.spec().bits_per_sample, c.bits);
    EXPECT_EQ(reader.spec().channels, c.file.channels);
    EXPECT_EQ(reader.spec().sample_rate, 48000u);
    // Counts samples across channels, not frames: the stereo row holds two frames and expects 4.
    EXPECT_EQ(reader.sample_count(), c.expected.size());
    // Vector equality compares floats exactly, with no tolerance.
    EXPECT_EQ(reader.read_f32(c.int16_divisor), c.expected);
  }
}

TEST(WavReader, ReportsWhyAFileCannotBeRead) {
  auto missing_data = bytes(1, 16, {});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> content;
    const char* message;
  };
  auto no_data = bytes(1, 16, {}).build();
  // Leaves the 36 bytes that end with the fmt chunk. The RIFF size was filled in before the cut
  // and stays 8 too large.
  no_data.resize(no_data.size() - 8);  // drop the data chunk header
  const std::vector<Case> cases = {
      {"not RIFF", {'J', 'U', 'N', 'K', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "not a RIFF/WAVE file"},
      {"ADPCM", bytes(2, 4, {0, 0}).build(), "unsupported WAV format tag: 0x0002"},
      {"12-bit", bytes(1, 12, {0, 0}).build(), "unsupported integer sample width: 12 bits"},
      {"64-bit float", bytes(3, 64, {}).build(), "unsupported float sample width: 64 bits"},
      {"no data chunk", no_data, "no data chunk"},
      {"no channels", bytes(1, 16, {}, 0).build(), "WAV file has no channels"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.file("bad.wav");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.content.data()), c.content.size());
    try {
      WavReader::open(path);
      // ADD_FAILURE records the failure and carries on, so the remaining rows still run.
      ADD_FAILURE() << "opened";
    } catch (const WavError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  try {
    WavReader::open(dir.file("absent.wav"));
    ADD_FAILURE() << "opened";
  } catch (const WavError& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
  // A header that cannot be read is the system's fault, not the file's: a directory opens,
  // and then its seek or its read fails, whichever the file system refuses.
  try {
    WavReader::open(dir.path());
    ADD_FAILURE() << "opened";
  } catch (const WavError& e) {
    // The error number depends on which call fails, so only the "(os error N)" ending is checked.
    EXPECT_TRUE(std::regex_search(e.what(), std::regex(R"(\(os error \d+\)$)"))) << e.what();
  }
}

TEST(WavWriter, Pcm16FileReadsBackInAnIndependentReader) {
  TempDir dir;
  const auto path = dir.file("out.wav");
  // More than one 8 KiB buffer, with the conversion's edge values at the front.
  std::vector<float> samples = {-1.0f, 1.5f, 0.5f, -0.25f, -7.0f, 0.0f};
  // Steps from -1.00 to 0.99 in 50 cycles of 200. With the six edge values that makes 10006
  // samples, or 20012 data bytes.
  for (int i = 0; i < 10000; ++i) samples.push_back(static_cast<float>(i % 200 - 100) / 100.0f);
  auto w = WavWriter::create(path, 48000, 1);
  w.write(samples);
  w.finalize();

  std::vector<std::int16_t> expected;
  for (float s : samples) expected.push_back(float_to_i16(s));
  // Literal values pin the conversion, since the rest of the expected list comes from float_to_i16
  // itself. Input is limited to -1..1, scaled by 32767 and cut toward zero: 0.5 gives 16383.5,
  // kept as 16383, and -0.25 gives -8191.75, kept as -8191. So -1.0 becomes -32767, not -32768.
  EXPECT_THAT(std::vector<std::int16_t>(expected.begin(), expected.begin() + 6),
              ::testing::ElementsAre(-32767, 32767, 16383, -8191, -32767, 0));

  // The exact 44-byte layout, built independently.
  WavBytes reference = bytes(1, 16, harkwell::testing::pcm16(expected));
  EXPECT_EQ(harkwell::testing::read_file(path), reference.build());

  // And Python's wave module agrees on format and content.
  const std::string script =
      "import wave,struct,sys\n"
      "w=wave.open(sys.argv[1])\n"
      "n=w.getnframes()\n"
      "d=struct.unpack('<%dh'%n,w.readframes(n))\n"
      "print(w.getnchannels(),w.getsampwidth(),w.getframerate(),n,d[0],d[1],d[2],sum(d))\n";
  // The temporary stream closes at the end of this statement, so the script is fully on disk
  // before Python starts.
  std::ofstream(dir.file("check.py")) << script;
  long long sum = 0;
  for (auto v : expected) sum += v;
  // The sum covers the samples beyond the three that are printed. The leading "1 2 48000" is the
  // channel count, bytes per sample and rate.
  EXPECT_EQ(harkwell::testing::run("/usr/bin/python3 " + dir.file("check.py") + " " + path),
            fmt::format("1 2 48000 {} -32767 32767 16383 {}\n", samples.size(), sum));
}

TEST(WavReader, ReadsTheRecordersFloatFilesFinishedOrNot) {
  TempDir dir;
  std::vector<float> samples(5000);
  // A rising ramp from -0.5 with no repeated value, so a lost, doubled or moved block would show.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 5000.0f - 0.5f;

  const auto done = dir.file("done.wav");
  auto finished = WavFloatWriter::create(done);
  finished.write_samples(samples);
  finished.finalize();
  auto r = WavReader::open(done);
  EXPECT_EQ(r.spec().sample_format, SampleFormat::Float);
  EXPECT_EQ(r.spec().bits_per_sample, 32);
  EXPECT_EQ(r.read_f32(32768.0f), samples);

  // A recorder that never finished leaves zero sizes; what reached the disk is kept.
  const auto cut = dir.file("cut.wav");
  auto unfinished = WavFloatWriter::create(cut);
  unfinished.write_samples(samples);
  unfinished.abandon();
  // Samples still buffered when the writer is abandoned may never reach the file, so the expected
  // count comes from the file's size; the division drops a partly written sample.
  const auto on_disk = (fs::file_size(cut) - WavFloatWriter::kHeaderSize) / 4;
  // Without this, an empty file would match an empty prefix and the comparison below would prove
  // nothing.
  ASSERT_GT(on_disk, 0u);
  auto partial = WavReader::open(cut).read_f32(32768.0f);
  EXPECT_EQ(partial, std::vector<float>(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(on_disk)));
}

TEST(WavWriter, ReportsTheSystemErrorWhenTheFileCannotBeCreated) {
  TempDir dir;
  // A directory holds the second name; the first name's parent folder is never created.
  fs::create_directory(dir.path() / "folder.wav");
  const std::pair<const char*, const char*> cases[] = {
      {"missing/out.wav", "No such file or directory (os error 2)"},
      {"folder.wav", "Is a directory (os error 21)"},  // refused before any sample is written
  };
  for (const auto& [name, error] : cases) {
    try {
      WavWriter::create(dir.file(name), 48000, 1);
      ADD_FAILURE() << name << ": created";
    } catch (const WavError& e) {
      EXPECT_EQ(std::string(e.what()), error) << name;
    }
  }
}

// Recordings, the merged file and chunk files are ours: a FIFO at the name is refused at once
// (never waited on) and a link is never followed, for reading or for writing.
TEST(WavFiles, AFifoOrALinkAtTheNameIsRefusedAtOnce) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside.wav";
  WavBytes w;
  w.data = harkwell::testing::pcm16({1, 2, 3, 4});
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> open;
  };
  const Case cases[] = {
      {"a recording read", [](const std::string& p) { WavReader::open(p); }},
      {"a recording's waveform read", [](const std::string& p) { read_wav_peaks(p, 4); }},
      {"a recording written", [](const std::string& p) { WavFloatWriter::create(p).finalize(); }},
      {"a chunk file written", [](const std::string& p) { WavFloatWriter::create_new(p).finalize(); }},
      {"the merged recording written", [](const std::string& p) { WavWriter::create(p, 48000, 1).finalize(); }},
  };
  for (const auto& c : cases) {
    for (const bool fifo : {true, false}) {
      // The case name is part of the file name, so each combination gets its own path and nothing
      // planted earlier is in the way.
      const std::string at = dir.file(std::string(fifo ? "fifo-" : "link-") + c.name);
      const std::string row = std::string(c.name) + (fifo ? " at a FIFO" : " through a link");
      // Rewritten for each row so that damage from one cannot carry into the next. It is a valid
      // WAV file, so a reader that followed the link would succeed and be caught.
      w.write(outside.string());
      const auto before = harkwell::testing::read_file(outside.string());
      if (fifo) {
        test_support::plant_fifo(at);
      } else {
        fs::create_symlink(outside, at);
      }
      // Opening a FIFO normally blocks until the other end is opened, so the attempt runs inside a
      // helper instead of directly in the test.
      const bool refused = test_support::without_waiting_on(
          at,
          [&] {
            try {
              // Any standard exception counts as a refusal; its type and message are not compared.
              c.open(at);
              return false;
            } catch (const std::exception&) {
              return true;
            }
          },
          row);
      EXPECT_TRUE(refused) << row;
      EXPECT_EQ(harkwell::testing::read_file(outside.string()), before) << row << ": the link's target is left alone";
      // symlink_status looks at the name itself, where status would follow the link and report a
      // regular file. This also shows that a refused writer did not delete or replace what it
      // found.
      EXPECT_TRUE(fifo ? fs::is_fifo(fs::symlink_status(at)) : fs::is_symlink(fs::symlink_status(at))) << row;
    }
  }
}

}  // namespace
}  // namespace harkwell::audio

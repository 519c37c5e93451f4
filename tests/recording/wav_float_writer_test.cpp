/*
 * Writes recordings through WavFloatWriter into a temporary folder and judges the result by the
 * bytes on disk, using a hand-built header and libsndfile as references independent of the writer.
 * A typical test creates the writer, appends samples, ends it by finalize, abandon or scope exit,
 * and only then reads the file back. The sizes expected throughout follow from a 68-byte header
 * and four bytes per sample. The last test adds a SmallDisk, whose static room is raised mid-run
 * to free space, and compares the file with its own list of accepted samples.
 */
#include "src/audio/wav_float_writer.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <gtest/gtest.h>
#include <sndfile.h>

#include "tests/recording/wav_check.h"
#include "tests/support/small_disk.h"

namespace harkwell::audio {
namespace {

using test_support::SmallDisk;
using testing::float_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::u32_at;

// The header of a finalized file holding n samples, written out byte by byte.
std::vector<std::uint8_t> expected_header(std::uint32_t n) {
  // The RIFF size leaves out its own 8 bytes of tag and size field, so it is 68 - 8 = 60 more than
  // the data size. For n = 10, data is 40 and riff is 100.
  const std::uint32_t data = 4 * n, riff = data + 60;
  std::vector<std::uint8_t> h = {
      'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      40, 0, 0, 0,                    // fmt chunk size
      0xFE, 0xFF, 1, 0,               // extensible, mono
      0x80, 0xBB, 0x00, 0x00,         // 48,000 Hz
      0x00, 0xEE, 0x02, 0x00,         // 192,000 bytes/s
      4, 0, 32, 0, 22, 0, 32, 0,      // block align, bits, extension size, valid bits
      1, 0, 0, 0,                     // front left
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
      'd', 'a', 't', 'a', 0, 0, 0, 0};
  // Fills in both size fields, lowest byte first. For n = 2031, data is 8,124 (0x1FBC), stored as
  // BC 1F 00 00.
  for (int i = 0; i < 4; ++i) {
    h[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    h[64 + i] = static_cast<std::uint8_t>(data >> (8 * i));
  }
  return h;
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  // Climbs from -1.0 to 1.0 in steps of about 0.001 and starts again at i = 2001.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 2001) / 1000.0f - 1.0f;
  return v;
}

TEST(WavFloatWriter, FinalizedFileHasExactHeaderSizesAndSamples) {
  // Sample counts around the 8,192-byte buffer edge (header 68 bytes + 2,031 samples = 8,192).
  for (std::size_t n : {0u, 1u, 2031u, 2032u, 2048u, 10'000u}) {
    SCOPED_TRACE(n);
    TempDir dir;
    auto path = dir.file("a.wav");
    auto samples = ramp(n);
    auto w = WavFloatWriter::create(path);
    w.write_samples(samples);
    EXPECT_EQ(w.data_bytes(), 4 * n);
    w.finalize();
    EXPECT_TRUE(w.finalized());

    auto bytes = read_bytes(path);
    // Must stop the test on a mismatch, because the header comparison below reads 68 bytes from
    // this vector unchecked.
    ASSERT_EQ(bytes.size(), 4 * n + 68);
    auto header = expected_header(static_cast<std::uint32_t>(n));
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
    EXPECT_EQ(testing::samples_after_header(bytes), samples);
  }
}

TEST(WavFloatWriter, IndependentReaderSeesMonoFloat48k) {
  TempDir dir;
  auto path = dir.file("b.wav");
  auto samples = ramp(5000);
  auto w = WavFloatWriter::create(path);
  // Goes through the single-sample call; 68 + 20,000 bytes cross the 8,192-byte buffer edge twice.
  for (float s : samples) w.write_sample(s);
  w.finalize();

  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 48000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  // One frame is one float only because the file is mono.
  std::vector<float> back(static_cast<std::size_t>(info.frames));
  sf_readf_float(f, back.data(), info.frames);
  sf_close(f);
  EXPECT_EQ(back, samples);
}

TEST(WavFloatWriter, ByteAppendTakesWholeGroupsOfFourUnchanged) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::size_t samples;
  };
  const std::vector<Case> cases = {
      {{}, 0},
      {{1, 2, 3}, 0},
      {{0, 0, 0x80, 0x3F, 0, 0, 0x80, 0xBF, 9, 9}, 2},        // 1.0, -1.0, 2 ignored
      {{0, 0, 0xC0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}, 2},        // NaN patterns pass unchanged
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.file("c.wav");
    auto w = WavFloatWriter::create(path);
    EXPECT_EQ(w.append_le_bytes(c.in), c.samples);
    w.finalize();
    auto bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 68 + 4 * c.samples);
    EXPECT_EQ(u32_at(bytes, 64), 4 * c.samples);
    // Compares bytes, not floats, since a NaN never equals itself. The range ends with the file,
    // so leftover input bytes are not compared.
    EXPECT_TRUE(std::equal(bytes.begin() + 68, bytes.end(), c.in.begin()));
  }
}

TEST(WavFloatWriter, UnfinishedFileHoldsWholeBuffersAndZeroSizes) {
  TempDir dir;
  auto path = dir.file("d.wav");
  auto w = WavFloatWriter::create(path);
  EXPECT_EQ(std::filesystem::file_size(path), 0u) << "header stays in the buffer until it fills";
  w.write_samples(ramp(2031));  // exactly fills the first 8,192 bytes
  EXPECT_EQ(std::filesystem::file_size(path), 8192u);
  // Of these 12,000 bytes, 8,192 fill the second buffer and reach the disk; the other 3,808 stay
  // in memory and are lost on abandon.
  w.write_samples(ramp(3000));
  EXPECT_EQ(std::filesystem::file_size(path), 16384u);
  w.abandon();  // the process ending mid-recording
  auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 16384u);
  EXPECT_EQ(u32_at(bytes, 4), 0u);
  EXPECT_EQ(u32_at(bytes, 64), 0u);
}

TEST(WavFloatWriter, DroppedWriterStillWritesItsSizes) {
  TempDir dir;
  auto path = dir.file("e.wav");
  {
    // The inner scope makes the destructor run before the file is read.
    auto w = WavFloatWriter::create(path);
    w.write_samples(ramp(10));
  }
  auto bytes = read_bytes(path);
  ASSERT_EQ(bytes.size(), 108u);
  EXPECT_EQ(u32_at(bytes, 4), 100u);
  EXPECT_EQ(u32_at(bytes, 64), 40u);
}

TEST(WavFloatWriter, ErrorsCarryTheSystemReason) {
  TempDir dir;
  try {
    WavFloatWriter::create(dir.file("missing/f.wav"));
    FAIL() << "created a file in a missing folder";
  } catch (const WavWriteError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }

  auto w = WavFloatWriter::create(dir.file("g.wav"));
  w.finalize();
  EXPECT_THROW(w.write_sample(0.5f), WavWriteError);
  EXPECT_THROW(w.finalize(), WavWriteError);
}

}  // namespace
// Calls of 1,000 samples numbered in order, so the file shows which calls it holds.
std::vector<float> numbered(std::size_t first, std::size_t n) {
  std::vector<float> v(n);
  // Floats hold whole numbers exactly up to 2^24, so values up to 11,999 stay distinct.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(first + i);
  return v;
}

std::vector<float> samples_in(const std::vector<std::uint8_t>& bytes) {
  // Needs at least 68 bytes, or the unsigned subtraction wraps round to a huge size.
  std::vector<float> v((bytes.size() - 68) / 4);
  std::memcpy(v.data(), bytes.data() + 68, v.size() * 4);
  return v;
}

TEST(WavFloatWriter, AFullDiskTakesBackTheFailingCallAndTheFileStaysExact) {
  struct Case {
    const char* name;
    long room;       // bytes the disk takes before it is full
    int free_after;  // failed calls before space is freed again (-1: never)
  };
  const std::vector<Case> cases = {
      {"full inside a call, freed after two failures", 68 + 10'000, 2},
      {"full right after the header's buffer", 8192, 1},
      {"full at a byte inside a sample, freed at once", 68 + 4 * 2500 + 3, 1},
      {"still full at finalize", 68 + 10'002, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("full.wav");
    std::vector<float> kept;
    bool finalized = false;
    {
      // Declared before the writer and so destroyed after it: the writer's destructor still runs
      // against the small disk.
      SmallDisk disk(c.room);
      auto w = WavFloatWriter::create(path);
      int failures = 0;
      for (std::size_t call = 0; call < 12; ++call) {
        const auto samples = numbered(call * 1000, 1000);
        std::vector<std::uint8_t> bytes(samples.size() * 4);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        try {
          EXPECT_EQ(w.append_le_bytes(bytes), 1000u);
          // Reached only when the append did not throw, so kept leaves out failed calls entirely.
          kept.insert(kept.end(), samples.begin(), samples.end());
        } catch (const WavWriteError& e) {
          EXPECT_STREQ(e.what(), "No space left on device");
          // With free_after at -1 this never matches, as failures is at least 1 here.
          if (++failures == c.free_after) SmallDisk::room = 1 << 30;
        }
        // Checked after success and failure alike: the count includes samples still buffered, but
        // nothing of a failed call.
        EXPECT_EQ(w.data_bytes(), kept.size() * 4) << "call " << call;
      }
      // Proves the disk really filled; twelve calls need 48,068 bytes, more than any case's room.
      EXPECT_GT(failures, 0);
      try {
        w.finalize();
        finalized = true;
      } catch (const WavWriteError&) {
      }
    }
    const auto bytes = read_bytes(path);
    ASSERT_GE(bytes.size(), 68u);
    // The sizes are those of what is on disk, whole samples, whatever happened.
    EXPECT_EQ(bytes.size() % 4, 0u);
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(u32_at(bytes, 64), bytes.size() - 68);
    const auto on_disk = samples_in(bytes);
    if (c.free_after >= 0) {
      EXPECT_TRUE(finalized);
      EXPECT_EQ(on_disk, kept) << "no sample twice, none of a failed call";
    } else {
      EXPECT_FALSE(finalized) << "samples that never reached the disk make finalize fail";
      // Must hold before the next line, which would otherwise step past the end of kept. Accepted
      // samples may still have been in the buffer, so the file holds only a leading part of them.
      ASSERT_LE(on_disk.size(), kept.size());
      EXPECT_EQ(on_disk, std::vector<float>(kept.begin(), kept.begin() + on_disk.size()));
    }
  }
}

}  // namespace harkwell::audio

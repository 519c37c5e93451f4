// The waveform kept in the cache folder: computed once per recording and count, answered as a
// fresh read would answer, and read again whenever the entry is not a sound one for the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/io/fd.h"
#include "src/audio/peaks_cache.h"
#include "tests/support/planted.h"
#include "tests/transcription/test_support.h"

namespace harkwell::audio {
namespace {

namespace fs = std::filesystem;
using harkwell::testing::pcm16;
using harkwell::testing::TempDir;
using harkwell::testing::WavBytes;
using harkwell::test_support::plant_fifo;
using harkwell::test_support::without_waiting_on;

// Writing to an existing path replaces its content under the same inode, which the rewriting steps
// below depend on. The low rate lets a handful of samples make a recording of noticeable length.
void write_recording(const std::string& path, std::vector<std::int16_t> samples) {
  WavBytes w;
  w.rate = 8;
  w.data = pcm16(samples);
  w.write(path);
}

// Counts the reads a miss makes; each is a real read of the file.
struct CountingReader {
  int reads = 0;
  // The returned function holds a pointer to this counter, so the counter must outlive every call
  // that uses it.
  PeaksReader reader() {
    return [this](int fd, std::size_t count) {
      ++reads;
      return read_wav_peaks(fd, count);
    };
  }
};

// The cache takes a descriptor and not a path, so a test keeps one of these in scope for as long
// as it asks for peaks.
struct Opened {
  io::Fd file;
  explicit Opened(const std::string& path) : file(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
};

// Floats are compared exactly: peaks from an entry must equal the computed ones bit for bit in
// value, with no tolerance for a lossy format.
void expect_same(const WavPeaks& got, const WavPeaks& fresh, const std::string& name) {
  EXPECT_EQ(got.duration, fresh.duration) << name;
  EXPECT_EQ(got.peaks, fresh.peaks) << name;
}

// The order of a directory listing is unspecified, so callers use the count, or the first element
// once they know there is just one.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

TEST(PeaksCache, ComputedOnceAndReadAgainWhenTheRecordingChanges) {
  TempDir dir;
  const std::string rec = dir.file("r.wav");
  const fs::path cache = dir.path() / "cache" / "peaks";
  write_recording(rec, {100, -2000, 300, 16384, 0, -32768, 5, 6});
  CountingReader counter;
  struct Step {
    const char* name;
    std::size_t count;
    std::vector<std::int16_t> rewrite;  // empty: the recording is left as it is
    // A running total over the whole test, not the reads of this step.
    int reads_after;
    bool keep_time = false;  // the rewrite puts the modification time back as it was
  };
  // The steps build on each other's entries, so their order matters. Count 4 is read once and then
  // kept, count 3 adds the second read, and the three rewrites bring the total to 3, 4 and 5, with
  // the steps in between adding none.
  const Step steps[] = {
      {"first opening reads the file", 4, {}, 1},
      {"second opening reads the entry", 4, {}, 1},
      {"another count has its own entry", 3, {}, 2},
      {"a rewritten recording (another size) is read again", 4, {7, 8, 9}, 3},
      {"and then kept", 4, {}, 3},
      {"same size, new time, new samples: read again", 4, {9000, 8, 9}, 4},
      {"same inode, size and time, other samples: read again", 4, {-9000, 8, 9}, 5, true},
      {"and then kept", 4, {}, 5},
  };
  for (const auto& s : steps) {
    if (!s.rewrite.empty()) {
      struct stat before {};
      ASSERT_EQ(::stat(rec.c_str(), &before), 0);
      write_recording(rec, s.rewrite);  // in place: the same inode
      // The access time is left alone. The first sample is added to the seconds, so the rewrites
      // starting with 7 and 9000 get 2,000,000,007 and 2,000,009,000: different times even when
      // the file size stays the same.
      const timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000 + static_cast<time_t>(s.rewrite[0]), 123}};
      // With 9000 turned into -9000 and this time put back, inode, size and modification time all
      // match the entry, yet a fifth read is expected. Those three alone must not make an entry
      // valid.
      const timespec restored[2] = {{0, UTIME_OMIT}, before.st_mtim};
      // Unmistakably newer than the entry's, or exactly the time it had.
      ASSERT_EQ(::utimensat(AT_FDCWD, rec.c_str(), s.keep_time ? restored : later, 0), 0);
      struct stat after {};
      ASSERT_EQ(::stat(rec.c_str(), &after), 0);
      // A new inode would by itself explain a fresh read, and the step would then show nothing
      // about size or time.
      ASSERT_EQ(after.st_ino, before.st_ino) << s.name;
    }
    Opened r(rec);
    const WavPeaks got = cached_wav_peaks(r.file.fd, s.count, cache, counter.reader());
    // The expected value is read directly by path, past the counter, so it does not disturb the
    // totals.
    expect_same(got, read_wav_peaks(rec, s.count), s.name);
    EXPECT_EQ(counter.reads, s.reads_after) << s.name;
  }
  EXPECT_EQ(entries(cache).size(), 2u);  // counts 4 and 3 of the one file
}

TEST(PeaksCache, AnEntryThatIsNotSoundIsReadAgainAndRewritten) {
  TempDir dir;
  const std::string rec = dir.file("r.wav");
  const fs::path cache = dir.path() / "cache";
  write_recording(rec, {100, -2000, 300, 16384, 0, -32768});
  const WavPeaks fresh = read_wav_peaks(rec, 3);
  Opened r(rec);
  const RecordingIdentity id = *identify(r.file.fd);
  RecordingIdentity other = id;
  // One nanosecond is the smallest difference the identity can hold, and it must be enough to
  // reject an entry.
  other.modified_ns += 1;
  WavPeaks loud = fresh;
  loud.peaks[1] = 1.5f;
  WavPeaks not_a_number = fresh;
  not_a_number.peaks[0] = std::nanf("");
  WavPeaks too_many = fresh;
  too_many.peaks.push_back(0.5f);
  WavPeaks no_duration = fresh;
  no_duration.duration = -1;
  auto with = [&](double duration, std::vector<float> peaks) { return WavPeaks{duration, std::move(peaks)}; };
  // The encoder takes whatever values it is given, so the cases built with it are complete entries
  // with one thing wrong. They are caught only if the decoded values are checked too, not just the
  // form.
  const std::string good = encode_peaks_entry(id, 3, fresh);
  std::string flipped = good;
  // The length stays the same, so only a look at the content can tell this entry from the good
  // one.
  flipped.back() ^= 0x01;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 3)},
      {"a byte of a peak changed", flipped},
      {"not an entry", "a text file that happens to lie there, long enough to be read as a header of some size"},
      {"the entry of the recording before it changed", encode_peaks_entry(other, 3, fresh)},
      {"the entry of another count", encode_peaks_entry(id, 4, fresh)},
      {"a value beyond full scale", encode_peaks_entry(id, 3, loud)},
      {"a value that is not a number", encode_peaks_entry(id, 3, not_a_number)},
      {"more peaks than asked", encode_peaks_entry(id, 3, too_many)},
      {"a negative duration", encode_peaks_entry(id, 3, no_duration)},
      {"a duration of 1e308", encode_peaks_entry(id, 3, with(1e308, fresh.peaks))},
      {"a duration not the recording's", encode_peaks_entry(id, 3, with(fresh.duration * 2, fresh.peaks))},
      {"no peaks", encode_peaks_entry(id, 3, with(fresh.duration, {}))},
      {"one peak", encode_peaks_entry(id, 3, with(fresh.duration, {0.5f}))},
      {"fewer peaks than the recording gives", encode_peaks_entry(id, 3, with(fresh.duration, {0.5f, 0.5f}))},
  };
  CountingReader counter;
  // This first call creates the single entry, whose path is then taken from the listing; each case
  // overwrites that file.
  cached_wav_peaks(r.file.fd, 3, cache, counter.reader());
  ASSERT_EQ(entries(cache).size(), 1u);
  const fs::path entry = entries(cache)[0];
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the cache looks at it.
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << c.bytes;
    const int before = counter.reads;
    expect_same(cached_wav_peaks(r.file.fd, 3, cache, counter.reader()), fresh, c.name);
    // The bad entry costs exactly one read. The second call below must leave the count there,
    // which shows that the first one put a sound entry in its place.
    EXPECT_EQ(counter.reads, before + 1) << c.name;
    expect_same(cached_wav_peaks(r.file.fd, 3, cache, counter.reader()), fresh, c.name);
    EXPECT_EQ(counter.reads, before + 1) << c.name << ": rewritten, then kept";
  }
}

// The name an entry of this recording and count has in the folder.
fs::path entry_of(const fs::path& folder, const std::string& rec, std::size_t count) {
  struct stat st {};
  EXPECT_EQ(::stat(rec.c_str(), &st), 0);
  // This repeats the cache's own naming, for example 5-42-3.peaks for device 5, inode 42 and count
  // 3. If the two differ, the planted files are not met and the test loses its point.
  return folder / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-" + std::to_string(count) + ".peaks");
}

TEST(PeaksCache, APlantedEntryIsNeitherWaitedOnNorFollowed) {
  TempDir dir;
  const std::string rec = dir.file("r.wav");
  const fs::path cache = dir.path() / "cache";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(cache);
  fs::create_directories(elsewhere);
  write_recording(rec, {100, -2000, 300, 16384, 0, -32768});
  const WavPeaks fresh = read_wav_peaks(rec, 3);
  Opened r(rec);
  // An entry sound in every respect but its peaks, which are not the recording's.
  const std::string planted = encode_peaks_entry(*identify(r.file.fd), 3, WavPeaks{fresh.duration, {1, 1, 1}});
  std::ofstream(elsewhere / "planted", std::ios::binary) << planted;
  const fs::path entry = entry_of(cache, rec, 3);
  struct Case {
    const char* name;
    std::function<void()> plant;
    fs::path folder;  // the folder the cache is given
    int reads;        // of the recording in two calls
  };
  // One read means the first call replaced the planted entry and the second was answered from the
  // new one. Two reads mean that nothing was taken from or kept in the linked folder.
  const Case cases[] = {
      {"a FIFO at the entry's name", [&] { plant_fifo(entry); }, cache, 1},
      {"a link at the entry's name", [&] { fs::create_symlink(elsewhere / "planted", entry); }, cache, 1},
      {"a link as the cache folder",
       [&] {
         // Under the entry's own name the copy would be found through the link, and its peaks of 1
         // would give away that the link was followed.
         fs::copy_file(elsewhere / "planted", elsewhere / entry.filename());
         fs::create_symlink(elsewhere, dir.path() / "linked");
       },
       dir.path() / "linked", 2},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears what the previous case left at the name. For a link this removes the link and not its
    // target.
    fs::remove(entry, ec);
    c.plant();
    CountingReader counter;
    const auto call = [&] { return cached_wav_peaks(r.file.fd, 3, c.folder, counter.reader()); };
    expect_same(without_waiting_on(entry, call, c.name), fresh, c.name);
    expect_same(without_waiting_on(entry, call, c.name), fresh, c.name);
    EXPECT_EQ(counter.reads, c.reads) << c.name;
    EXPECT_EQ(fs::file_size(elsewhere / "planted"), planted.size()) << c.name << ": the link's target is left alone";
    if (c.folder == cache) {
      // symlink_status looks at the name itself; a plain status would follow a link left in place
      // and report its regular target.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry))) << c.name << ": replaced by a sound entry";
    }
  }
}

TEST(PeaksCache, TheFolderKeepsItsBoundAndAnUnwritableFolderCostsOnlyTheCache) {
  TempDir dir;
  const fs::path cache = dir.path() / "cache";
  CountingReader counter;
  const std::string rec = dir.file("r.wav");
  // Each recording is a separate file with its own entry, so five more are written than the folder
  // may hold.
  for (std::size_t i = 0; i < kPeaksCacheEntries + 5; ++i) {
    write_recording(rec + std::to_string(i), {static_cast<std::int16_t>(i), 1});
    Opened r(rec + std::to_string(i));
    cached_wav_peaks(r.file.fd, 2, cache, counter.reader());
  }
  EXPECT_EQ(entries(cache).size(), kPeaksCacheEntries);
  // The loop's last index is kPeaksCacheEntries + 4, so this is the most recent entry. Asking
  // again must add no read, which shows that older entries were dropped in its favour.
  Opened last(rec + std::to_string(kPeaksCacheEntries + 4));
  cached_wav_peaks(last.file.fd, 2, cache, counter.reader());
  EXPECT_EQ(counter.reads, static_cast<int>(kPeaksCacheEntries + 5)) << "the newest entry stays";

  std::ofstream(dir.file("a-file")) << "x";
  for (int i = 0; i < 2; ++i) {
    // No folder can be made below a regular file, so nothing is kept and both calls read the
    // recording: the total goes from 5 to 7 above the bound, with correct peaks each time.
    expect_same(cached_wav_peaks(last.file.fd, 2, dir.path() / "a-file" / "peaks", counter.reader()),
                read_wav_peaks(rec + std::to_string(kPeaksCacheEntries + 4), 2), "a folder under a file");
  }
  EXPECT_EQ(counter.reads, static_cast<int>(kPeaksCacheEntries + 7));
}

}  // namespace
}  // namespace harkwell::audio

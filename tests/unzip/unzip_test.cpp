// Unpacking zip archives: archives are made here, by Debian's 7zz and zip or written byte
// by byte when a name or method no tool writes is needed.
#include <gtest/gtest.h>

#include <zstd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/lib/unzip.h"
#include "tests/support/files.h"

namespace harkwell {
namespace {

namespace fs = std::filesystem;

using harkwell::test_support::read_file;

// Replaces the whole file. The stream closes on return, so a command or an extraction started next
// sees the complete content.
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The checksum zip records: the reflected CRC-32, taken bit by bit, started from all ones and
// inverted at the end. Reading the data as unsigned char keeps bytes above 0x7F from being
// sign-extended into the upper bits.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// Random bytes mixed with long repeats: long matches, and matches more than 32 KiB back.
std::string sample_content() {
  // The fixed seed gives the same 188000 bytes on each call, so a test can compare what it
  // unpacked with what it wrote.
  std::mt19937 rng(42);
  std::string s;
  for (int i = 0; i < 50000; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
  std::string block = s.substr(1000, 20000);
  s += std::string(70000, 'z');
  // The block returns 119000 bytes after its first place, far outside deflate's 32 KiB window.
  s += block;
  for (int i = 0; i < 3000; ++i) s.push_back(static_cast<char>(rng()));
  // substr copies before the append, so s may grow from its own start. Bytes 1000 to 20999 of this
  // piece also lie 24000 back, in the block above, within reach of plain deflate.
  s += s.substr(0, 45000);
  return s;
}

// Writes a zip archive entry by entry; data is stored unless given already compressed.
class ZipBuilder {
 public:
  // Tests fill this by position, so the order of the fields matters to them.
  struct Item {
    std::string name;
    std::string data;        // the uncompressed content
    std::uint16_t method = 0;
    std::string compressed;  // used when method != 0
    // Written to both headers as it is; 0x0800 marks the name as UTF-8.
    std::uint16_t flags = 0;
    std::optional<std::uint64_t> declared;  // the recorded size, when it is not the data's
  };

  // The order of these calls is the order of the data in the archive, and the position is the
  // index that directory_order refers to.
  void add(Item item) { items_.push_back(std::move(item)); }
  // The central directory lists the items in this order (default: the order of their data).
  void directory_order(std::vector<std::size_t> order) { order_ = std::move(order); }

  // Builds the local headers with their data first, because the directory needs the offset of each
  // one, then the directory in the chosen order, then the end record. With no items just the
  // 22-byte end record remains, which is a valid empty archive.
  std::string bytes() const {
    std::string body, directory;
    std::vector<std::uint32_t> offsets;
    for (const auto& it : items_) {
      const std::string& payload = it.method == 0 ? it.data : it.compressed;
      // Taken before the header is appended: the directory must point at the local header, not at
      // the data behind it.
      offsets.push_back(static_cast<std::uint32_t>(body.size()));
      // The checksum is that of the uncompressed content, whatever the method; the size passed
      // with it is the payload's.
      header(body, 0x04034b50, false, it, crc32(it.data), payload.size(), 0);
      body += it.name;
      extra(body, it);
      body += payload;
    }
    std::vector<std::size_t> order = order_;
    if (order.empty()) {
      for (std::size_t i = 0; i < items_.size(); ++i) order.push_back(i);
    }
    for (std::size_t i : order) {
      const auto& it = items_[i];
      const std::string& payload = it.method == 0 ? it.data : it.compressed;
      header(directory, 0x02014b50, true, it, crc32(it.data), payload.size(), offsets[i]);
      directory += it.name;
      extra(directory, it);
    }
    std::string out = body + directory;
    // The end record: two disk numbers, the entry count for this disk and in total, the
    // directory's size and its offset, and an empty comment. The counts come from items_, so a
    // given order must name each item once.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(items_.size()));
    put16(out, static_cast<std::uint16_t>(items_.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, static_cast<std::uint32_t>(body.size()));
    put16(out, 0);
    return out;
  }

 private:
  // Zip numbers are little-endian: 0x0403 is written as 03 04.
  static void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  }
  static void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
  }
  static std::uint64_t declared(const Item& it) { return it.declared.value_or(it.data.size()); }
  // 0xFFFFFFFF itself needs the record too, because in the 32-bit field that value means the size
  // is found in the extra data.
  static bool zip64(const Item& it) { return declared(it) >= 0xFFFFFFFFu; }
  // A Zip64 record for a recorded size that needs one.
  static void extra(std::string& s, const Item& it) {
    if (!zip64(it)) return;
    // Twelve bytes: the record's id, its length of 8, and the size with its low half first. A size
    // of 1 << 62 gives a low half of 0 and a high half of 0x40000000. header() announces the same
    // 12, so the two must change together.
    put16(s, 0x0001);
    put16(s, 8);
    put32(s, static_cast<std::uint32_t>(declared(it) & 0xFFFFFFFFu));
    put32(s, static_cast<std::uint32_t>(declared(it) >> 32));
  }
  // Serves both kinds of header: a directory record has one more version field in front and its
  // own fields at the end. The caller must append the name and then the extra data right after it,
  // since the lengths written here describe them.
  static void header(std::string& s, std::uint32_t sig, bool central, const Item& it, std::uint32_t crc,
                     std::size_t csize, std::uint32_t offset) {
    put32(s, sig);
    if (central) put16(s, 63);
    put16(s, 63);  // version needed
    put16(s, it.flags);
    put16(s, it.method);
    put16(s, 0);  // time
    // The packed date holds the day in the low five bits and the month above them: 0x21 is day 1
    // of month 1, in the first year, 1980. A zero would name no real day.
    put16(s, 0x21);  // date
    put32(s, crc);
    put32(s, static_cast<std::uint32_t>(csize));
    put32(s, zip64(it) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(declared(it)));
    put16(s, static_cast<std::uint16_t>(it.name.size()));
    put16(s, zip64(it) ? 12 : 0);  // extra
    if (central) {
      put16(s, 0);  // comment
      put16(s, 0);  // disk
      put16(s, 0);  // internal attributes
      put32(s, 0);  // external attributes
      put32(s, offset);
    }
  }
  std::vector<Item> items_;
  // Empty means the order of the data.
  std::vector<std::size_t> order_;
};

ZipBuilder::Item stored(std::string name, std::string data) {
  return ZipBuilder::Item{std::move(name), std::move(data), 0, {}, 0, std::nullopt};
}

// Rewrites the recorded uncompressed size of a one-entry archive, in its local header and
// in its directory record.
void set_recorded_size(std::string& zip, std::uint32_t size) {
  // Overwrites four bytes in place, lowest first, so no offset in the archive moves.
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(zip.compare(0, 4, "PK\x03\x04"), 0);
  // The uncompressed size follows the signature (4), five 16-bit fields (10), the checksum (4) and
  // the compressed size (4), so it starts at 22. A directory record has one more 16-bit field in
  // front, hence 24 below.
  put(22);
  // Searched from the end, because the compressed data may happen to hold the same four bytes.
  const auto central = zip.rfind("PK\x01\x02");
  ASSERT_NE(central, std::string::npos);
  put(central + 24);
}

// Gives each test a folder of its own, named after it. Source files and the archives made by the
// tools go in "src"; the target folders are mostly left for the extraction to create.
class UnzipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = std::string("harkwell-unzip-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A slash in a test's name would otherwise make nested folders.
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ = fs::temp_directory_path() / name;
    // Clears what an interrupted earlier run may have left, since old files could make a check
    // pass or fail wrongly.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a command in the folder "src"; the test fails when it does not succeed.
  void run(const std::string& command) {
    // The cd acts in the child shell alone, so the test's own working folder stays as it was.
    // Output is dropped, and a failure shows just the command.
    std::string full = "cd '" + (dir_ / "src").string() + "' && " + command + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(full.c_str()), 0) << command;
  }

  struct Run {
    UnzipOutcome outcome;
    std::string progress;
  };
  // The folder is passed on as the text given, because a trailing separator is part of what the
  // tests try.
  Run extract(const fs::path& archive, const std::string& folder) {
    std::ostringstream progress;
    auto outcome = extract_zip_archive(archive.string(), folder, progress);
    return {std::move(outcome), progress.str()};
  }

  fs::path dir_;
};

TEST(SafeRelativePath, KeepsNamesInsideTheFolder) {
  struct Case {
    // A std::string, so that the name with a zero byte inside keeps its full length of 3.
    std::string name;
    const char* path;  // nullptr: refused
  };
  // Both slashes separate parts; empty parts and "." are dropped, and ".." takes away the part
  // before it. "a/b/../../c" thus ends as "c", while "a/../../evil" has nothing left to take away
  // and is refused. A name is also refused when no part remains, as with "a/..", or when it starts
  // at a root or a drive.
  const Case cases[] = {
      {"model/config.json", "model/config.json"},
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"./a/./b", "a/b"},
      {"a/../b.txt", "b.txt"},
      {"a/b/../../c", "c"},
      {"dir/", "dir"},
      {"a//b", "a/b"},
      {"...", "..."},
      {"..", nullptr},
      {"a/..", nullptr},
      {"a/../", nullptr},
      {".", nullptr},
      {"./", nullptr},
      {"", nullptr},
      {"../evil", nullptr},
      {"a/../../evil", nullptr},
      {"..\\evil", nullptr},
      {"/etc/passwd", nullptr},
      {"\\root.txt", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"C:\\x.txt", nullptr},
      {"c:x.txt", nullptr},
      {std::string("a\0b", 3), nullptr},
  };
  for (const auto& c : cases) {
    auto got = safe_relative_path(c.name);
    if (c.path == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      // generic_string gives forward slashes on any platform.
      EXPECT_EQ(got->generic_string(), c.path) << c.name;
    }
  }
}

TEST_F(UnzipTest, FolderAndFileWithProgressLinesAndResult) {
  fs::create_directories(dir_ / "src/models");
  write_file(dir_ / "src/models/a.txt", "hello");
  // zip -r records the folder as an entry of its own, ahead of the file, so two entries are
  // counted and the folder's line has no size.
  run("zip -r archive.zip models");
  fs::path out = dir_ / "out";
  fs::create_directories(out);
  auto r = extract(dir_ / "src/archive.zip", out.string());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
  EXPECT_EQ(r.progress, "File 0 extracted to \"" + out.string() + "/models/\"\n" + "File 1 extracted to \"" +
                            out.string() + "/models/a.txt\" (5 bytes)\n");
  EXPECT_EQ(read_file(out / "models/a.txt"), "hello");
  EXPECT_EQ(unzip_result_json(*r.outcome.result),
            R"({"success":true,"message":"Successfully extracted 2 files","files_extracted":2})");

  // A folder given with its trailing separator is not doubled; existing files are replaced.
  write_file(out / "models/a.txt", "a much longer old content");
  r = extract(dir_ / "src/archive.zip", out.string() + "/");
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
  // The opening quote ties the match to the start of the path, so a doubled separator after the
  // folder would not be found.
  EXPECT_NE(r.progress.find("\"" + out.string() + "/models/a.txt\""), std::string::npos) << r.progress;
  // The old content was longer than five bytes, so a file written over without being cut would
  // still show its tail.
  EXPECT_EQ(read_file(out / "models/a.txt"), "hello");
}

TEST_F(UnzipTest, LinkEntriesBecomePlainFiles) {
  write_file(dir_ / "src/real.txt", "data");
  fs::create_symlink("/etc/hostname", dir_ / "src/link");
  // With -y zip stores the link itself, and the entry's data is the 13-byte target path.
  run("zip -y links.zip real.txt link");
  fs::path out = dir_ / "out";
  auto r = extract(dir_ / "src/links.zip", out.string());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
  // is_symlink looks at the entry itself and does not follow it, so a link made here would be
  // noticed even if its target exists.
  EXPECT_FALSE(fs::is_symlink(out / "link"));
  EXPECT_EQ(read_file(out / "link"), "/etc/hostname");
  EXPECT_NE(r.progress.find("/link\" (13 bytes)\n"), std::string::npos) << r.progress;
}

TEST_F(UnzipTest, EveryCompressionMethodRoundTrips) {
  const std::string content = sample_content();
  write_file(dir_ / "src/data.bin", content);
  write_file(dir_ / "src/small.txt", "small");
  struct Case {
    const char* name;
    std::string command;
  };
  const Case cases[] = {
      {"7zz-Deflate64", "7zz a -tzip -mm=Deflate64 a.zip data.bin small.txt"},
      {"7zz-Deflate", "7zz a -tzip -mm=Deflate a.zip data.bin small.txt"},
      {"7zz-BZip2", "7zz a -tzip -mm=BZip2 a.zip data.bin small.txt"},
      {"7zz-LZMA", "7zz a -tzip -mm=LZMA a.zip data.bin small.txt"},
      {"7zz-PPMd", "7zz a -tzip -mm=PPMd a.zip data.bin small.txt"},
      {"7zz-Copy", "7zz a -tzip -mm=Copy a.zip data.bin small.txt"},
      {"zip", "zip -9 a.zip data.bin small.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tools add to an archive that is already there, so the last case's entries would
    // otherwise stay in it.
    fs::remove(dir_ / "src/a.zip");
    run(c.command);
    // A folder for each case keeps files from an earlier method from passing for this one's.
    fs::path out = dir_ / "out" / c.name;
    auto r = extract(dir_ / "src/a.zip", out.string());
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
    EXPECT_EQ(r.outcome.result->files_extracted, 2u);
    // Compared as a plain condition, so a failure does not print the whole content. The small
    // second entry shows that the archive is still read correctly after the large one.
    EXPECT_TRUE(read_file(out / "data.bin") == content);
    EXPECT_EQ(read_file(out / "small.txt"), "small");
  }
}

TEST_F(UnzipTest, ZstdEntries) {
  const std::string content = sample_content();
  // ZSTD_compressBound is the largest size the result can need, so the compression cannot run out
  // of room.
  std::string compressed(ZSTD_compressBound(content.size()), '\0');
  std::size_t n = ZSTD_compress(compressed.data(), compressed.size(), content.data(), content.size(), 3);
  ASSERT_FALSE(ZSTD_isError(n));
  // The entry's compressed size is taken from this string, so the unused tail must go.
  compressed.resize(n);
  ZipBuilder zip;
  // The plain content is given as well, because the checksum and the recorded size come from it;
  // 93 is the method number for zstd.
  zip.add({"weights/model.onnx", content, 93, compressed, 0, std::nullopt});
  zip.add(stored("readme.txt", "stored beside it"));
  write_file(dir_ / "z.zip", zip.bytes());
  auto r = extract(dir_ / "z.zip", (dir_ / "out").string());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
  EXPECT_TRUE(read_file(dir_ / "out/weights/model.onnx") == content);
  EXPECT_EQ(read_file(dir_ / "out/readme.txt"), "stored beside it");
}

TEST_F(UnzipTest, UnsafeNamesAreSkippedSilentlyButCounted) {
  ZipBuilder zip;
  zip.add(stored("../escape.txt", "x"));
  zip.add(stored("/abs.txt", "x"));
  zip.add(stored("C:\\drive.txt", "x"));
  zip.add(stored("down/../kept.txt", "kept"));
  zip.add(stored("deep/er/inner.txt", "inner"));  // its folders are not entries of their own
  // Names of the folder itself: skipped, not written over the folder.
  for (const char* name : {"..", "a/..", ".", ""}) zip.add(stored(name, "x"));
  write_file(dir_ / "u.zip", zip.bytes());
  fs::path out = dir_ / "new" / "target";  // does not exist yet
  auto r = extract(dir_ / "u.zip", out.string());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
  // Nine entries were read and all are counted, though just two are written.
  EXPECT_EQ(r.outcome.result->files_extracted, 9u);
  EXPECT_EQ(r.outcome.result->message, "Successfully extracted 9 files");
  // The lines keep the entry's index in the archive and its name as recorded: "down/../kept.txt"
  // is printed in full while the file lands in the folder itself.
  EXPECT_EQ(r.progress, "File 3 extracted to \"" + out.string() + "/down/../kept.txt\" (4 bytes)\n" +
                            "File 4 extracted to \"" + out.string() + "/deep/er/inner.txt\" (5 bytes)\n");
  EXPECT_EQ(read_file(out / "kept.txt"), "kept");
  EXPECT_EQ(read_file(out / "deep/er/inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(dir_ / "new" / "escape.txt"));
  // A file of that name may exist on the machine for other reasons, so its content decides.
  EXPECT_FALSE(fs::exists("/abs.txt") && read_file("/abs.txt") == "x");
  std::size_t files = 0;
  // The walk starts at the parent of the target, so a file written beside the target would be
  // counted too.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "new")) files += e.is_regular_file();
  EXPECT_EQ(files, 2u);
}

TEST_F(UnzipTest, NamesInTheOldCodePageAndInUtf8) {
  ZipBuilder zip;
  // The literal is split because a hex escape takes in as many hex digits as follow, and "be"
  // would count as two more.
  zip.add(stored("\x81" "ber.txt", "cp437"));            // no UTF-8 flag: 0x81 is u-umlaut
  zip.add({"caf\xC3\xA9.txt", "utf8", 0, {}, 0x0800, std::nullopt});  // UTF-8 flag
  write_file(dir_ / "n.zip", zip.bytes());
  auto r = extract(dir_ / "n.zip", (dir_ / "out").string());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
  // C3 BC is the UTF-8 form of U+00FC, so the old name was converted before it was used as a path;
  // the progress line shows the converted form as well.
  EXPECT_EQ(read_file(dir_ / "out" / "\xC3\xBC" "ber.txt"), "cp437");
  EXPECT_EQ(read_file(dir_ / "out" / "caf\xC3\xA9.txt"), "utf8");
  EXPECT_NE(r.progress.find("/\xC3\xBC" "ber.txt\" (5 bytes)"), std::string::npos) << r.progress;
}

TEST_F(UnzipTest, FailuresCarryTheirTexts) {
  // Missing archive: nothing is created.
  auto r = extract(dir_ / "missing.zip", (dir_ / "out1").string());
  EXPECT_EQ(r.outcome.error, "Failed to open zip file: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "out1"));

  // Not a zip archive.
  write_file(dir_ / "plain.zip", std::string(5000, 'p'));
  r = extract(dir_ / "plain.zip", (dir_ / "out2").string());
  // Finding the text at position 0 means "starts with". The rest of the message is left open.
  EXPECT_EQ(r.outcome.error.rfind("Failed to read zip archive: ", 0), 0u) << r.outcome.error;
  EXPECT_FALSE(fs::exists(dir_ / "out2"));

  // An archive with no entries.
  write_file(dir_ / "empty.zip", ZipBuilder().bytes());
  r = extract(dir_ / "empty.zip", (dir_ / "out3").string());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
  EXPECT_EQ(unzip_result_json(*r.outcome.result),
            R"({"success":true,"message":"Successfully extracted 0 files","files_extracted":0})");

  // An entry needing a password fails when it is opened, before its line is printed.
  write_file(dir_ / "src/secret.txt", "secret");
  run("zip -P hunter2 locked.zip secret.txt");
  r = extract(dir_ / "src/locked.zip", (dir_ / "out4").string());
  EXPECT_EQ(r.outcome.error, "Failed to read file at index 0: Password required to decrypt file");
  EXPECT_EQ(r.progress, "");
  EXPECT_FALSE(fs::exists(dir_ / "out4/secret.txt"));

  // A folder entry whose path is taken by a file.
  ZipBuilder clash;
  // The trailing slash makes this a folder entry. The plain file put at the same path below then
  // stands in the way of creating the folder.
  clash.add(stored("taken/", ""));
  write_file(dir_ / "clash.zip", clash.bytes());
  fs::create_directories(dir_ / "out5");
  write_file(dir_ / "out5/taken", "file");
  r = extract(dir_ / "clash.zip", (dir_ / "out5").string());
  EXPECT_EQ(r.outcome.error.rfind("Failed to create directory: ", 0), 0u) << r.outcome.error;
}

TEST_F(UnzipTest, DamagedEntryDataFailsAtWrite) {
  const std::string content = sample_content();
  write_file(dir_ / "src/data.bin", content);
  for (const char* method : {"Deflate", "Deflate64", "Copy"}) {
    SCOPED_TRACE(method);
    fs::remove(dir_ / "src/a.zip");
    run(std::string("7zz a -tzip -mm=") + method + " a.zip data.bin");
    std::string bytes = read_file(dir_ / "src/a.zip");
    // The 50000 random letters at the start carry about 4.7 bits each, over 29000 bytes even when
    // compressed, so these forty bytes lie inside the entry's data and the headers stay intact.
    // With Copy no decoder can object, and the damage shows only in the checksum.
    for (std::size_t i = 20000; i < 20040; ++i) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
    write_file(dir_ / "damaged.zip", bytes);
    auto r = extract(dir_ / "damaged.zip", (dir_ / "out").string());
    EXPECT_EQ(r.outcome.error.rfind("Failed to write file: ", 0), 0u) << r.outcome.error;
    // The line naming the failing entry was printed before it was written.
    EXPECT_EQ(r.progress.rfind("File 0 extracted to ", 0), 0u);
  }
}

TEST_F(UnzipTest, EntriesAreTakenInTheDirectorysOrderNotTheirDatas) {
  ZipBuilder zip;
  zip.add(stored("c.txt", "cc"));
  // Both files of this name have 18 bytes, so just the content tells which was written last. This
  // one stands at directory index 3, after the other at index 1; the number in its text counts the
  // two alone.
  zip.add(stored("same.txt", "written by index 1"));
  zip.add(stored("b.txt", "b"));
  zip.add(stored("same.txt", "written by index 0"));
  zip.add(stored("a.txt", "aaa"));
  // Index 0 is the last data in the file, index 4 the first.
  zip.directory_order({4, 3, 2, 1, 0});
  write_file(dir_ / "o.zip", zip.bytes());
  const fs::path out = dir_ / "out";
  auto r = extract(dir_ / "o.zip", out.string());
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error;
  const std::string o = out.string();
  // The numbers follow the directory: File 0 is the item added last.
  EXPECT_EQ(r.progress, "File 0 extracted to \"" + o + "/a.txt\" (3 bytes)\n" +
                            "File 1 extracted to \"" + o + "/same.txt\" (18 bytes)\n" +
                            "File 2 extracted to \"" + o + "/b.txt\" (1 bytes)\n" +
                            "File 3 extracted to \"" + o + "/same.txt\" (18 bytes)\n" +
                            "File 4 extracted to \"" + o + "/c.txt\" (2 bytes)\n");
  EXPECT_EQ(read_file(out / "same.txt"), "written by index 1");  // the later index wins
  EXPECT_EQ(read_file(out / "a.txt"), "aaa");
  EXPECT_EQ(read_file(out / "c.txt"), "cc");
}

// An entry recorded as 100 bytes whose data holds far more: the unpacking stops at the
// recorded size, whatever the method.
TEST_F(UnzipTest, AnEntryLargerThanItsRecordedSizeFails) {
  const std::string content = sample_content();  // about 240 KB
  write_file(dir_ / "src/data.bin", content);
  std::string zstd(ZSTD_compressBound(content.size()), '\0');
  zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), content.data(), content.size(), 3));
  struct Case {
    const char* name;
    std::string command;  // makes src/a.zip; empty: the archive below
    // Used only when command is empty, for the archive built here.
    std::uint16_t method = 0;
  };
  const Case cases[] = {
      {"Deflate", "7zz a -tzip -mm=Deflate a.zip data.bin"},
      {"Deflate64", "7zz a -tzip -mm=Deflate64 a.zip data.bin"},
      {"BZip2", "7zz a -tzip -mm=BZip2 a.zip data.bin"},
      {"LZMA", "7zz a -tzip -mm=LZMA a.zip data.bin"},
      {"PPMd", "7zz a -tzip -mm=PPMd a.zip data.bin"},
      {"Copy", "7zz a -tzip -mm=Copy a.zip data.bin"},
      {"zip", "zip -9 a.zip data.bin"},
      {"zstd", "", 93},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "src/a.zip");
    std::string bytes;
    if (c.command.empty()) {
      ZipBuilder zip;
      zip.add({"data.bin", content, c.method, zstd, 0, std::nullopt});
      bytes = zip.bytes();
    } else {
      run(c.command);
      bytes = read_file(dir_ / "src/a.zip");
    }
    // The compressed size and the data stay as they were, so the decoder still has the full
    // content to give out.
    set_recorded_size(bytes, 100);
    write_file(dir_ / "bomb.zip", bytes);
    const fs::path out = dir_ / "out" / c.name;
    auto r = extract(dir_ / "bomb.zip", out.string());
    EXPECT_EQ(r.outcome.error.rfind("Failed to write file: ", 0), 0u) << r.outcome.error;
    // Some output may be left behind, but not beyond the recorded size. file_size throws when the
    // file is missing, so the test also needs it to have been created.
    EXPECT_LE(fs::file_size(out / "data.bin"), 100u);
  }
  // Where the decoder itself does not stop at the recorded size, the check names it.
  ZipBuilder stored_bomb;
  // The recorded size of 100 goes into both headers, while the compressed size still covers the
  // whole content.
  stored_bomb.add({"data.bin", content, 0, {}, 0, 100});
  write_file(dir_ / "stored.zip", stored_bomb.bytes());
  auto r = extract(dir_ / "stored.zip", (dir_ / "out" / "stored").string());
  EXPECT_EQ(r.outcome.error, "Failed to write file: the entry holds more than its recorded size of 100 bytes");
}

TEST_F(UnzipTest, RecordedSizesBeyondTheFreeSpaceFailBeforeAnythingIsWritten) {
  ZipBuilder zip;
  zip.add(stored("small.txt", "small"));
  // The recorded size is 1 << 62 for one byte of data. It does not fit in 32 bits, so it is read
  // from the Zip64 record.
  zip.add({"huge.bin", "x", 0, {}, 0, std::uint64_t{1} << 62});
  write_file(dir_ / "big.zip", zip.bytes());
  const fs::path out = dir_ / "new" / "target";
  auto r = extract(dir_ / "big.zip", out.string());
  // The sum of both entries: 5 bytes for small.txt plus 4611686018427387904. The text after the
  // comma is not compared.
  EXPECT_EQ(r.outcome.error.rfind("Failed to write file: the archive's files need 4611686018427387909 bytes, ", 0), 0u)
      << r.outcome.error;
  EXPECT_EQ(r.progress, "");
  // Not even the parent of the target exists, so the sizes were added up before a folder was made
  // or the small file written.
  EXPECT_FALSE(fs::exists(dir_ / "new"));
}

TEST_F(UnzipTest, CommandRunsOnTheBlockingPool) {
  ZipBuilder zip;
  zip.add(stored("one.txt", "1"));
  write_file(dir_ / "c.zip", zip.bytes());
  // block_on waits for the task and hands back its outcome, so the files can be checked right
  // after it.
  auto ok = rt::Runtime::global().block_on(unzip((dir_ / "c.zip").string(), (dir_ / "out").string()));
  ASSERT_TRUE(ok.ok()) << ok.error;
  EXPECT_EQ(ok.result->files_extracted, 1u);
  EXPECT_EQ(read_file(dir_ / "out/one.txt"), "1");
  auto missing = rt::Runtime::global().block_on(unzip((dir_ / "none.zip").string(), (dir_ / "out").string()));
  EXPECT_EQ(missing.error, "Failed to open zip file: No such file or directory");

  // A body that dies instead of answering.
  std::function<UnzipOutcome()> dies = []() -> UnzipOutcome { throw std::runtime_error("disk vanished"); };
  // An exception thrown in the body comes back as an error text with its own prefix and does not
  // reach the caller of block_on.
  auto joined = rt::Runtime::global().block_on(run_unzip_body(std::move(dies)));
  EXPECT_EQ(joined.error, "Task join error: disk vanished");
}

}  // namespace
}  // namespace harkwell

/*
 * Unpacks a zip archive into a folder, entry by entry in the order of its central directory. The
 * directory is parsed here into entries, and the sum of their recorded sizes is held against the
 * free disk space before anything is written. Each entry is then shown to libarchive as a
 * one-entry archive; Deflate and Deflate64 data bypass it and are decoded straight from the
 * archive file, while links and other methods take what libarchive delivers. Inner failures travel
 * as two exception types, one for reading and one for writing, which the extraction loop turns
 * into an outcome's text. The first failure ends the run, and files written before it stay.
 */
#include "src/lib/unzip.h"

#include "platform/io/fd.h"
#include "platform/json/float_format.h"
#include "src/lib/inflate64.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace harkwell {
namespace {

constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodDeflate64 = 9;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

std::string system_error_text(int error) { return std::system_category().message(error); }

// Continues a running CRC-32: start from 0 and feed the pieces in order, and the result equals one
// pass over all of them. A size of 0 returns crc unchanged.
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  // zlib counts lengths in 32 bits.
  while (size > 0) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, data, n));
    data += n;
    size -= n;
  }
  return crc;
}

// Names without the UTF-8 flag are in the original PC code page.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Bytes below 0x80 pass through; the others are looked up and written as two or three UTF-8 bytes,
// enough because no table value needs more. For example 0x81 finds 0x00FC, which becomes 0xC3
// 0xBC.
std::string cp437_to_utf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char16_t u = kCp437High[c - 0x80];
    if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
  return out;
}

// Zip fields are little-endian and may lie at odd addresses, so they are put together byte by
// byte: 0x50 0x4B reads as 0x4B50. The caller must have checked that the bytes are there.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32(const std::uint8_t* p) { return u16(p) | (std::uint32_t{u16(p + 2)} << 16); }
std::uint64_t u64(const std::uint8_t* p) { return u32(p) | (std::uint64_t{u32(p + 4)} << 32); }

// Thrown when the archive cannot be read or parsed. It must not pass through libarchive's C
// frames, so the view's read callback catches it.
struct ReadError {
  std::string text;
};

// Owns the archive's descriptor. Each read names its own offset, so the directory parser, the
// views and the decoders can share one object without disturbing each other, and size() may move
// the file position.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Exactly size bytes at offset, or a ReadError.
  void read_at(std::uint64_t offset, void* out, std::size_t size) const {
    // A short read has a code of its own, since it is no system error and has no errno text.
    if (const int err = io::read_exactly_at(fd_, out, size, offset))
      throw ReadError{err == io::kShortRead ? "unexpected end of file" : system_error_text(err)};
  }

  // Asked once: the archive does not change while it is unpacked.
  std::uint64_t size() const {
    if (!size_) {
      off_t end = ::lseek(fd_, 0, SEEK_END);
      if (end < 0) throw ReadError{system_error_text(errno)};
      size_ = static_cast<std::uint64_t>(end);
    }
    return *size_;
  }

 private:
  int fd_;
  mutable std::optional<std::uint64_t> size_;
};

// One file or folder as the central directory describes it. The sizes are those after Zip64
// replacement; the decoders treat size as a ceiling and not just as a hint.
struct Entry {
  std::string name;  // UTF-8
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  // Absolute in the file: includes the length of any data prepended to the archive.
  std::uint64_t local_offset = 0;
  std::string record;               // the central directory record as stored
  std::size_t zip64_offset_at = 0;  // where the record's Zip64 local offset lies (0: none)
};

// The central directory, in the archive's order.
std::vector<Entry> read_directory(const File& file) {
  const std::uint64_t file_size = file.size();
  // The end record is 22 bytes and may be followed by a comment of up to 65535, so it must begin
  // within the last 65557 bytes. A shorter file is taken whole.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, 22 + 0xFFFF);
  std::vector<std::uint8_t> tail(tail_size);
  file.read_at(file_size - tail_size, tail.data(), tail.size());
  std::int64_t at = -1;
  // Searched from the back, accepting a signature only if its comment length fits in what follows.
  // With fewer than 22 bytes the start index is negative, the loop does not run, and the archive
  // is refused below.
  for (std::int64_t i = static_cast<std::int64_t>(tail_size) - 22; i >= 0; --i) {
    if (u32(&tail[i]) == 0x06054b50 && i + 22 + u16(&tail[i + 20]) <= static_cast<std::int64_t>(tail_size)) {
      at = i;
      break;
    }
  }
  if (at < 0) throw ReadError{"invalid Zip archive: could not find the end of the central directory"};
  const std::uint64_t eocd = file_size - tail_size + static_cast<std::uint64_t>(at);
  std::uint64_t count = u16(&tail[at + 10]);
  std::uint64_t cd_size = u32(&tail[at + 12]);
  std::uint64_t cd_offset = u32(&tail[at + 16]);
  std::uint64_t base = 0;

  bool zip64 = false;
  // A Zip64 archive has a 20-byte locator directly before the end record. Its offset field leads
  // to the 64-bit record, whose values replace the 16-bit and 32-bit ones read above.
  if (eocd >= 20) {
    std::array<std::uint8_t, 20> locator{};
    file.read_at(eocd - 20, locator.data(), locator.size());
    if (u32(locator.data()) == 0x07064b50) {
      std::array<std::uint8_t, 56> record{};
      file.read_at(u64(&locator[8]), record.data(), record.size());
      if (u32(record.data()) != 0x06064b50) throw ReadError{"invalid Zip archive: bad Zip64 end of central directory"};
      count = u64(&record[32]);
      cd_size = u64(&record[40]);
      cd_offset = u64(&record[48]);
      zip64 = true;
    }
  }
  if (!zip64) {
    // Data prepended to the archive (a self-extracting stub) shifts every offset.
    if (cd_offset + cd_size > eocd) throw ReadError{"invalid Zip archive: central directory outside the file"};
    // The directory must end where the end record begins, and the difference is the length of the
    // prepended data. With an offset of 1000, a size of 200 and the end record at 1700, base is
    // 500 and is added to every stored offset.
    base = eocd - cd_size - cd_offset;
  }
  if (base + cd_offset + cd_size > file_size) throw ReadError{"invalid Zip archive: central directory outside the file"};
  // A directory record takes at least 46 bytes, so 4600 bytes hold at most 100 entries. Checked
  // before the reserve below, which would otherwise take its size from an unchecked number;
  // dividing avoids an overflow in count * 46.
  if (count > cd_size / 46) throw ReadError{"invalid Zip archive: entry count does not fit the central directory"};

  std::vector<std::uint8_t> cd(cd_size);
  file.read_at(base + cd_offset, cd.data(), cd.size());
  std::vector<Entry> entries;
  entries.reserve(count);
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > cd.size() || u32(&cd[pos]) != 0x02014b50) {
      throw ReadError{"invalid Zip archive: bad central directory header"};
    }
    const std::uint8_t* h = &cd[pos];
    std::size_t name_len = u16(h + 28), extra_len = u16(h + 30), comment_len = u16(h + 32);
    // The name, extra field and comment are read through raw pointers below, so their combined
    // length is checked against the directory first.
    if (pos + 46 + name_len + extra_len + comment_len > cd.size()) {
      throw ReadError{"invalid Zip archive: bad central directory header"};
    }
    Entry e;
    e.flags = u16(h + 8);
    e.method = u16(h + 10);
    e.crc = u32(h + 16);
    e.compressed_size = u32(h + 20);
    e.size = u32(h + 24);
    e.local_offset = u32(h + 42);
    std::string_view raw(reinterpret_cast<const char*>(h + 46), name_len);
    // A first choice of name; a matching Unicode path field below replaces it.
    e.name = (e.flags & kFlagUtf8) ? std::string(raw) : cp437_to_utf8(raw);

    const std::uint8_t* x = h + 46 + name_len;
    const std::uint8_t* x_end = x + extra_len;
    // Extra fields are a chain of id, length and data. One that claims more than is left ends the
    // walk, and the entry keeps what was found up to there.
    while (x + 4 <= x_end) {
      std::uint16_t id = u16(x), len = u16(x + 2);
      const std::uint8_t* d = x + 4;
      if (d + len > x_end) break;
      if (id == 0x0001) {  // Zip64 sizes and offset, present only for the saturated fields
        const std::uint8_t* v = d;
        // The 64-bit values have no labels: only saturated fields are present, in a fixed order,
        // so the calls must stay in the order size, compressed size, offset. If only the size is
        // saturated, it takes the single value and the other two calls change nothing.
        auto take = [&](std::uint64_t& field) {
          if (field == 0xFFFFFFFFu && v + 8 <= d + len) {
            field = u64(v);
            v += 8;
          }
        };
        take(e.size);
        take(e.compressed_size);
        // Must come before the take() below, which moves v on and replaces the saturated marker
        // tested here. The position counts from the start of the record, so a real one is never 0.
        if (e.local_offset == 0xFFFFFFFFu && v + 8 <= d + len) e.zip64_offset_at = static_cast<std::size_t>(v - h);
        take(e.local_offset);
      } else if (id == 0x7075 && len >= 5 && d[0] == 1 &&
                 u32(d + 1) == crc32_update(0, h + 46, name_len)) {  // Unicode path
        // The field carries a CRC of the plain name it was made for. If a tool renamed the entry
        // without updating the field, the CRC differs and the plain name stands.
        e.name.assign(reinterpret_cast<const char*>(d + 5), len - 5);
      }
      x = d + len;
    }
    // Only the parsed offset is shifted. The record copied below keeps its stored offset, which
    // the entry's view overwrites with 0.
    e.local_offset += base;
    e.record.assign(reinterpret_cast<const char*>(h), 46 + name_len + extra_len + comment_len);
    entries.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }
  return entries;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// libarchive may have no text for an error, and a null pointer must not reach std::string.
std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// The writing counterparts of u16, u32 and u64. They keep just the low bits of v, so a value too
// large for its field must be replaced by the caller beforehand.
void put16(std::string& s, std::uint64_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint64_t v) {
  put16(s, v & 0xFFFF);
  put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, std::uint64_t v) {
  put32(s, v & 0xFFFFFFFFu);
  put32(s, v >> 32);
}

// One entry seen as an archive of its own: its local header and data as they lie in the
// file, then a central directory holding only its record (pointing at offset 0) and the
// end records. The reader walks the entries of an archive in the order of their data;
// reading each entry through such a view lets us take them in the directory's order.
class EntryView {
 public:
  // buffer: where the reader's blocks are read into, reused from entry to entry.
  EntryView(const File& file, const Entry& e, std::span<std::uint8_t> buffer)
      : file_(file), start_(e.local_offset), buffer_(buffer) {
    // The local header is read because its name and extra field may differ in length from the
    // directory's, and the data starts after them. At offset 1000, with a name of 8 and an extra
    // field of 20 bytes, the data begins at 1058.
    std::array<std::uint8_t, 30> local{};
    file.read_at(e.local_offset, local.data(), local.size());
    if (u32(local.data()) != 0x04034b50) throw ReadError{"invalid local file header"};
    const std::uint64_t end = file.size();
    std::uint64_t data_end = e.local_offset + 30 + u16(&local[26]) + u16(&local[28]) + e.compressed_size;
    data_offset_ = e.local_offset + 30 + u16(&local[26]) + u16(&local[28]);
    // 24 bytes is the largest descriptor: signature, CRC and two 64-bit sizes. With a smaller one
    // the view also shows a few bytes of whatever follows, which are not part of the entry.
    if (e.flags & 0x0008) data_end += 24;  // room for the data descriptor after the data
    // Cut at the end of the file, so that the allowance for a descriptor cannot make a read run
    // past it.
    length_ = std::min(data_end, end) - std::min(e.local_offset, end);

    std::string record = e.record;
    // In the view the local header lies at 0. Only bytes inside the record change, not its length,
    // so the lengths stored in it still hold.
    for (int i = 0; i < 4; ++i) record[42 + i] = 0;
    if (e.zip64_offset_at) {
      // All ones tells the reader to look in the Zip64 field, so the 32-bit offset is set to that
      // and the zero goes into the 64-bit one.
      for (int i = 0; i < 4; ++i) record[42 + i] = static_cast<char>(0xFF);
      for (int i = 0; i < 8; ++i) record[e.zip64_offset_at + i] = 0;
    }
    tail_ = record;
    const std::uint64_t cd_size = record.size(), cd_offset = length_;
    // The made-up directory starts right behind the entry's bytes. Once that position no longer
    // fits in 32 bits, the Zip64 end records are needed; the directory's size always fits, being
    // one record.
    const bool zip64 = cd_offset >= 0xFFFFFFFFu;
    if (zip64) {
      put32(tail_, 0x06064b50);
      // The record's size without its first 12 bytes, the signature and this field: 56 - 12.
      put64(tail_, 44);
      put16(tail_, 45);
      put16(tail_, 45);
      put32(tail_, 0);
      put32(tail_, 0);
      put64(tail_, 1);
      put64(tail_, 1);
      put64(tail_, cd_size);
      put64(tail_, cd_offset);
      put32(tail_, 0x07064b50);
      put32(tail_, 0);
      // The Zip64 end record just written follows the directory, so this sum is its position in
      // the view.
      put64(tail_, cd_offset + cd_size);
      put32(tail_, 1);
    }
    // The plain end record comes last in both cases: one entry, no comment, and all ones as the
    // offset when the Zip64 record has the real one.
    put32(tail_, 0x06054b50);
    put16(tail_, 0);
    put16(tail_, 0);
    put16(tail_, 1);
    put16(tail_, 1);
    put32(tail_, cd_size);
    put32(tail_, zip64 ? 0xFFFFFFFFu : cd_offset);
    put16(tail_, 0);
  }

  // Where the entry's raw data starts in the archive.
  std::uint64_t data_offset() const { return data_offset_; }

  // An archive reader positioned on nothing yet; the view must outlive it.
  std::unique_ptr<archive, ArchiveDeleter> open() {
    // Only the seekable zip format is enabled, so the reader goes by the directory in the tail.
    // The callbacks receive this as their data, so the view must stay at its address as long as
    // the reader lives. Call it once per view: the read position is not set back.
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    archive_read_support_format_zip_seekable(reader.get());
    archive_read_set_callback_data(reader.get(), this);
    archive_read_set_read_callback(reader.get(), &EntryView::read);
    archive_read_set_seek_callback(reader.get(), &EntryView::seek);
    archive_read_set_skip_callback(reader.get(), &EntryView::skip);
    if (archive_read_open1(reader.get()) != ARCHIVE_OK) throw ReadError{archive_error(reader.get())};
    return reader;
  }

 private:
  // The length of the view, not of the entry: the bytes taken from the file plus the made-up tail.
  std::uint64_t size() const { return length_ + tail_.size(); }

  // The reader seeks back over a small entry several times: bytes still in the buffer are
  // handed out again rather than read again.
  static la_ssize_t read(archive* a, void* data, const void** out) {
    // Hands libarchive a pointer and a byte count: 0 means the end, -1 a failure. Positions below
    // length_ come from the archive file, the later ones from tail_; a block stops at the border
    // and the next call goes on behind it.
    auto* self = static_cast<EntryView*>(data);
    *out = self->buffer_.data();
    if (self->pos_ >= self->size()) return 0;
    std::size_t n;
    if (self->pos_ < self->length_) {
      if (self->pos_ < self->held_from_ || self->pos_ >= self->held_from_ + self->held_) {
        n = static_cast<std::size_t>(std::min<std::uint64_t>(self->buffer_.size(), self->length_ - self->pos_));
        // Forgotten before the read, since a failed one may leave the buffer partly overwritten.
        self->held_ = 0;
        try {
          self->file_.read_at(self->start_ + self->pos_, self->buffer_.data(), n);
        } catch (const ReadError& err) {
          // The message is stored in the reader, from where archive_error() fetches it once the
          // failed call has returned.
          archive_set_error(a, EIO, "%s", err.text.c_str());
          return -1;
        }
        self->held_from_ = self->pos_;
        self->held_ = n;
      }
      // Everything held from pos_ on is handed out. With 900 bytes held from 0, a seek to 100
      // yields the remaining 800 without touching the file.
      const auto at = static_cast<std::size_t>(self->pos_ - self->held_from_);
      *out = self->buffer_.data() + at;
      n = self->held_ - at;
    } else {
      const std::size_t at = static_cast<std::size_t>(self->pos_ - self->length_);
      *out = self->tail_.data() + at;
      n = self->tail_.size() - at;
    }
    self->pos_ += n;
    return static_cast<la_ssize_t>(n);
  }
  static la_int64_t seek(archive*, void* data, la_int64_t offset, int whence) {
    auto* self = static_cast<EntryView*>(data);
    // The reader looks for the end record from the back: in a view of 1100 bytes, -22 from the end
    // gives 1078. Targets beyond the end are cut to it, negative ones refused.
    const auto base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<la_int64_t>(self->pos_)
                                                                  : static_cast<la_int64_t>(self->size());
    const la_int64_t to = base + offset;
    if (to < 0) return ARCHIVE_FATAL;
    self->pos_ = std::min(static_cast<std::uint64_t>(to), self->size());
    return static_cast<la_int64_t>(self->pos_);
  }
  static la_int64_t skip(archive*, void* data, la_int64_t request) {
    auto* self = static_cast<EntryView*>(data);
    if (request <= 0) return 0;
    // Returns what was really skipped, which is less than requested near the end, so pos_ never
    // passes size().
    const std::uint64_t n = std::min(static_cast<std::uint64_t>(request), self->size() - std::min(self->pos_, self->size()));
    self->pos_ += n;
    return static_cast<la_int64_t>(n);
  }

  // Borrowed, like the span below: the archive file and the scratch memory must outlive the view.
  const File& file_;
  // start_ and data_offset_ count from the start of the archive file; length_ and pos_ belong to
  // the view, in which the entry begins at 0.
  std::uint64_t start_ = 0, length_ = 0, pos_ = 0, data_offset_ = 0;
  std::string tail_;
  std::span<std::uint8_t> buffer_;
  std::uint64_t held_from_ = 0;  // the entry's bytes from there on are in buffer_,
  std::size_t held_ = 0;         // that many of them
};

// Working memory of one archive's unpacking, made once and left uninitialised: zeroing fresh
// buffers for every entry cost more than unpacking a small file.
struct Scratch {
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  static constexpr std::size_t kViewBlock = std::size_t{1} << 16;
  // Lent to one view at a time. A new view starts with nothing held, so bytes left by the previous
  // entry are never taken for its own.
  std::unique_ptr<std::uint8_t[]> view = std::make_unique_for_overwrite<std::uint8_t[]>(kViewBlock);
  std::unique_ptr<std::uint8_t[]> in = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  std::unique_ptr<std::uint8_t[]> out = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
};

// Owns the descriptor of a file being written. The destructor closes it on the failure paths; the
// normal path calls close(), because some file systems report a failed write only then.
class OutputFile {
 public:
  explicit OutputFile(int fd) : fd_(fd) {}
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // false with errno set on failure
  bool write(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    // write() may take only part of the data or be interrupted by a signal, so it is repeated
    // until nothing is left.
    while (size > 0) {
      ssize_t n = ::write(fd_, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool close() {
    int fd = fd_;
    // Given up before the close, so the destructor does not close the same number again, even when
    // this close fails.
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Thrown while an entry's data is being copied, for failures of the disk, the decoder and the
// archive's data alike; all are reported as a failed write.
struct WriteError {
  std::string text;
};

std::string oversize_text(const Entry& e) {
  return "the entry holds more than its recorded size of " + std::to_string(e.size) + " bytes";
}

bool is_folder(const Entry& e) { return !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\'); }

// The space the entries may take: each file entry at most its recorded size.
std::uint64_t declared_total(const std::vector<Entry>& entries) {
  std::uint64_t total = 0;
  for (const Entry& e : entries) {
    // The same entries that the extraction loop gives no data to are left out here; the two
    // conditions must change together.
    if (is_folder(e) || !safe_relative_path(e.name)) continue;
    // Saturates rather than wraps: two entries recorded at 2^63 bytes each would add up to 0 and
    // pass the space check.
    total = e.size > UINT64_MAX - total ? UINT64_MAX : total + e.size;
  }
  return total;
}

// Free bytes for an unprivileged writer on the file system that will hold folder (its
// nearest existing ancestor when it does not exist yet); nullopt when it cannot be told.
std::optional<std::uint64_t> free_bytes(const std::string& folder) {
  std::error_code ec;
  // Made absolute so that the climb below has parents to go to, up to the root.
  std::filesystem::path at = std::filesystem::absolute(folder, ec);
  if (ec) return std::nullopt;
  for (;;) {
    struct statvfs st{};
    if (::statvfs(at.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    // Only a missing path component leads on to the parent: for /data/models/new, not yet created,
    // the answer comes from /data/models. Other errors mean that it cannot be told.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
  }
}

// Copies a Deflate64 entry's decoded bytes from its raw data, checking size and CRC-32.
void copy_deflate64(const File& archive_file, const EntryView& view, const Entry& e, OutputFile& out) {
  std::uint64_t offset = view.data_offset();
  std::uint64_t remaining = e.compressed_size;
  // Gives the decoder at most the entry's compressed bytes; a return of 0 is the end of its input,
  // so it cannot read on into the next entry.
  InflateSource source = [&](std::uint8_t* buf, std::size_t cap) -> std::size_t {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cap, remaining));
    if (n == 0) return 0;
    try {
      archive_file.read_at(offset, buf, n);
    } catch (const ReadError& err) {
      throw WriteError{err.text};
    }
    offset += n;
    remaining -= n;
    return n;
  };
  std::uint32_t crc = 0;
  std::uint64_t so_far = 0;
  InflateSink sink = [&](const std::uint8_t* data, std::size_t size) {
    so_far += size;
    // Tested before the write, so no byte beyond the recorded size reaches the disk.
    if (so_far > e.size) throw WriteError{oversize_text(e)};
    crc = crc32_update(crc, data, size);
    if (!out.write(data, size)) throw WriteError{system_error_text(errno)};
  };
  std::uint64_t written = 0;
  try {
    written = inflate64(source, sink);
  } catch (const InflateError& err) {
    throw WriteError{err.what()};
  }
  // The size test catches a stream that ended early, the CRC one whose bytes are wrong.
  if (written != e.size || crc != e.crc) throw WriteError{"Invalid checksum"};
}

// A deflate entry straight through zlib in large pieces (the bulk of a model archive),
// checking size and CRC-32 as the Deflate64 path does.
void copy_deflate(const File& archive_file, const EntryView& view, const Entry& e, OutputFile& out,
                  Scratch& scratch) {
  std::uint64_t offset = view.data_offset();
  std::uint64_t remaining = e.compressed_size;
  z_stream z{};
  // The negative window size selects raw deflate: zip entries carry no zlib header or trailer, and
  // zlib would otherwise demand them.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw WriteError{"cannot start the deflate decoder"};
  // Frees zlib's state however the function is left, the throws below included. Declared only
  // after the start succeeded, as there is nothing to free before.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  constexpr std::size_t kPiece = Scratch::kPiece;
  std::span<std::uint8_t> in(scratch.in.get(), kPiece), buffer(scratch.out.get(), kPiece);
  std::uint32_t crc = 0;
  std::uint64_t so_far = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (z.avail_in == 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, remaining));
      if (n == 0) throw WriteError{"unexpected end of compressed data"};
      try {
        archive_file.read_at(offset, in.data(), n);
      } catch (const ReadError& err) {
        throw WriteError{err.text};
      }
      offset += n;
      remaining -= n;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    // The whole buffer is offered anew each round, so what is missing from avail_out afterwards is
    // what this one call produced.
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) {
      throw WriteError{z.msg ? z.msg : "invalid compressed data"};
    }
    const std::size_t n = buffer.size() - z.avail_out;
    so_far += n;
    // At most one buffer, 1 MiB, is decoded beyond the recorded size before this stops the entry,
    // and none of that piece is written.
    if (so_far > e.size) throw WriteError{oversize_text(e)};
    crc = crc32_update(crc, buffer.data(), n);
    if (n > 0 && !out.write(buffer.data(), n)) throw WriteError{system_error_text(errno)};
  }
  if (so_far != e.size || crc != e.crc) throw WriteError{"Invalid checksum"};
}

// An entry may not grow past its recorded size, whatever its method: a few bytes of
// compressed data must not fill the disk.
void copy_entry(archive* a, const Entry& e, OutputFile& out) {
  // The reader's own blocks, written as they are: no copy in between.
  static const std::array<char, 4096> zeros{};
  std::uint64_t so_far = 0;
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) return;
    // Stricter than for the entry's header: a mere warning about the data fails the entry too.
    if (status != ARCHIVE_OK) throw WriteError{archive_error(a)};
    // A block that starts further on leaves a hole of zeros, as the reader's copying call fills it.
    while (offset > 0 && so_far < static_cast<std::uint64_t>(offset)) {
      // With 1000 bytes written and a block at 10000, the gap of 9000 is filled by writes of 4096,
      // 4096 and 808. The zeros count towards the recorded size like real data.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), offset - so_far));
      so_far += n;
      if (so_far > e.size) throw WriteError{oversize_text(e)};
      if (!out.write(zeros.data(), n)) throw WriteError{system_error_text(errno)};
    }
    so_far += size;
    if (so_far > e.size) throw WriteError{oversize_text(e)};
    if (size > 0 && !out.write(block, size)) throw WriteError{system_error_text(errno)};
  }
}

UnzipOutcome failure(std::string text) { return UnzipOutcome{std::nullopt, std::move(text)}; }

}  // namespace

std::string unzip_result_json(const UnzipResult& result) {
  std::string out = "{\"success\":";
  out += result.success ? "true" : "false";
  out += ",\"message\":";
  // append_string supplies the quotes and escapes, so a message may hold any text without breaking
  // the JSON.
  json::append_string(out, result.message);
  out += ",\"files_extracted\":";
  out += std::to_string(result.files_extracted);
  out += '}';
  return out;
}

// Works on the text alone and never asks the file system. Both slashes separate parts, so
// "a/./b\\c" gives a/b/c. A name that climbs above its start at any point is refused, even if it
// would come back.
std::optional<std::filesystem::path> safe_relative_path(std::string_view name) {
  // The system calls take C strings, which would end at the NUL and name a different file.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  if (!name.empty() && is_sep(name.front())) return std::nullopt;  // root or "\\server\share"
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return std::nullopt;  // drive
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !is_sep(name[end])) ++end;
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      // In "a/../../b" the first ".." removes a, and the second finds nothing left to remove.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // "", ".", "a/..": the folder itself, which no entry may stand for.
  if (parts.empty()) return std::nullopt;
  std::filesystem::path out;
  for (auto part : parts) out /= std::filesystem::path(std::string(part));
  return out;
}

UnzipOutcome extract_zip_archive(const std::string& archive_path, const std::string& folder, std::ostream& progress) {
  // Our download: never read through a link, never waited on as a FIFO.
  int fd = io::open_regular(archive_path.c_str(), O_RDONLY, io::Links::Refuse).release();
  if (fd < 0) return failure("Failed to open zip file: " + system_error_text(errno));
  File file(fd);

  std::vector<Entry> entries;
  try {
    entries = read_directory(file);
  } catch (const ReadError& err) {
    return failure("Failed to read zip archive: " + err.text);
  }
  // Every entry is held to its recorded size, so together they need at most this much.
  const std::uint64_t needed = declared_total(entries);
  // Done before the first write, so an archive that cannot fit leaves nothing behind. When the
  // free space is unknown the unpacking goes ahead, and a full disk shows up as a failed write.
  if (auto available = free_bytes(folder); available && needed > *available) {
    return failure("Failed to write file: the archive's files need " + std::to_string(needed) + " bytes, " +
                   std::to_string(*available) + " bytes are free at " + folder);
  }

  const bool folder_has_separator = !folder.empty() && (folder.back() == '/' || folder.back() == '\\');
  Scratch scratch;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // Declared before the reader so that it is destroyed after it: the reader holds a pointer to
    // the view.
    std::unique_ptr<EntryView> view;
    std::unique_ptr<archive, ArchiveDeleter> reader;
    archive_entry* header = nullptr;
    try {
      view = std::make_unique<EntryView>(file, e, std::span(scratch.view.get(), Scratch::kViewBlock));
      reader = view->open();
    } catch (const ReadError& err) {
      return failure("Failed to read file at index " + std::to_string(i) + ": " + err.text);
    }
    // Needed even for entries decoded without libarchive: it checks the header and fills in the
    // file type used below. A warning here does not stop the entry.
    int status = archive_read_next_header(reader.get(), &header);
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
      return failure("Failed to read file at index " + std::to_string(i) + ": " + archive_error(reader.get()));
    }
    // Comes before the name check, so an encrypted entry fails the run even if its name would have
    // been passed over.
    if (e.flags & kFlagEncrypted) {
      return failure("Failed to read file at index " + std::to_string(i) + ": Password required to decrypt file");
    }
    auto relative = safe_relative_path(e.name);
    if (!relative) continue;
    const std::filesystem::path out_path = std::filesystem::path(folder) / *relative;
    // For the progress text only: it shows the name as stored, while out_path is built from the
    // cleaned one.
    const std::string shown = folder + (folder_has_separator ? "" : "/") + e.name;
    std::error_code ec;

    if (is_folder(e)) {
      progress << "File " << i << " extracted to \"" << shown << "\"\n" << std::flush;
      // A folder that exists already is no error, so unpacking over an earlier result works.
      std::filesystem::create_directories(out_path, ec);
      if (ec) return failure("Failed to create directory: " + ec.message());
      continue;
    }

    progress << "File " << i << " extracted to \"" << shown << "\" (" << e.size << " bytes)\n" << std::flush;
    // An archive need not list the folders of its files, or may list them later.
    if (out_path.has_parent_path() && !std::filesystem::exists(out_path.parent_path(), ec)) {
      std::filesystem::create_directories(out_path.parent_path(), ec);
      if (ec) return failure("Failed to create parent directory: " + ec.message());
    }
    // Never written through a link or into a FIFO that lies at the name.
    int out_fd =
        io::open_regular(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, io::Links::Refuse, AT_FDCWD, 0644).release();
    if (out_fd < 0) return failure("Failed to create file: " + system_error_text(errno));
    OutputFile out(out_fd);
    try {
      // The order of the cases matters: Deflate64 is decided by method before the file type is
      // looked at, and links come before Deflate because a link's data may be deflated too, with
      // its target already extracted by the reader.
      if (e.method == kMethodDeflate64) {
        copy_deflate64(file, *view, e, out);
      } else if (archive_entry_filetype(header) == AE_IFLNK) {
        // No links are made: a link entry becomes a file holding its target, which
        // libarchive has taken out of the entry's data.
        const char* target = archive_entry_symlink(header);
        const std::size_t length = target ? std::strlen(target) : 0;
        if (length > e.size) throw WriteError{oversize_text(e)};
        if (target && !out.write(target, length)) throw WriteError{system_error_text(errno)};
      } else if (e.method == kMethodDeflate) {
        copy_deflate(file, *view, e, out, scratch);
      } else {
        copy_entry(reader.get(), e, out);
      }
    } catch (const WriteError& err) {
      return failure("Failed to write file: " + err.text);
    }
    if (!out.close()) return failure("Failed to write file: " + system_error_text(errno));
  }

  UnzipResult result;
  // Counts the directory's entries, with folders and passed-over names included.
  result.files_extracted = entries.size();
  result.message = "Successfully extracted " + std::to_string(entries.size()) + " files";
  return UnzipOutcome{std::move(result), {}};
}

UnzipOutcome extract_zip_archive(const std::string& archive, const std::string& folder) {
  return extract_zip_archive(archive, folder, std::cout);
}

rt::Task<UnzipOutcome> unzip(std::string filename, std::string folder) {
  // The names are moved into the closure, so the blocking work owns them and does not depend on
  // the caller's strings.
  std::function<UnzipOutcome()> body = [filename = std::move(filename), folder = std::move(folder)] {
    return extract_zip_archive(filename, folder);
  };
  co_return co_await run_unzip_body(std::move(body));
}

// Turns an exception that escapes the body, such as a failed allocation, into an outcome with a
// text. Ordinary unpacking failures arrive as outcomes already and pass through unchanged.
rt::Task<UnzipOutcome> run_unzip_body(std::function<UnzipOutcome()> body) {
  try {
    co_return co_await rt::spawn_blocking(std::move(body));
  } catch (const std::exception& e) {
    co_return UnzipOutcome{std::nullopt, std::string("Task join error: ") + e.what()};
  } catch (...) {
    co_return UnzipOutcome{std::nullopt, "Task join error: task failed"};
  }
}

}  // namespace harkwell

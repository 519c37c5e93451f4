/*
 * Decides which saved graphs may be reused and which must go. A session examines its model, reads
 * the entry's record, compares the two, has the mapped files checked against the recorded digest,
 * and then marks the entry as used; that mark is the age by which tidying evicts. Successful
 * checks are remembered for the whole process in a map behind a mutex, so a later open of
 * unchanged files skips the hashing. Failures come back as empty results or false, and the caller
 * then rebuilds the entry or does without it.
 */
#include "platform/ort/graph_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "platform/io/fd.h"
#include "platform/io/replacement.h"
#include "platform/ort/digest.h"

namespace harkwell::ort::graph_cache {
namespace fs = std::filesystem;

namespace {

// Must change with the record's layout: text under another header does not parse, and tidying
// removes an entry whose record does not parse.
constexpr std::string_view kRecordHeader = "harkwell optimized graph 2\n";
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Entry folders of this layout: 32 hex digits.
bool is_entry_name(std::string_view s) { return s.size() == 32 && is_hex(s); }

// "<16 hex>-<16 hex>-<bytes>": the older layout, whose entries carry no digest.
bool is_old_entry_name(std::string_view s) {
  // The length test comes first because the fixed positions after it are read without further
  // checks.
  return s.size() > 34 && s[16] == '-' && s[33] == '-' && is_hex(s.substr(0, 16)) && is_hex(s.substr(17, 16)) &&
         is_digits(s.substr(34));
}

template <class T>
bool parse_number(std::string_view s, T& out) {
  // The whole text must be consumed, so "12x", an empty field and a number too large for the type
  // are all refused.
  const auto [end, err] = std::from_chars(s.data(), s.data() + s.size(), out);
  return err == std::errc() && end == s.data() + s.size();
}

// Gone (no such file) or another file than the one recorded; a model that cannot be examined
// for another reason (a folder without permission for now) is kept.
bool model_gone_or_replaced(const Model& recorded) {
  struct stat st {};
  if (::stat(recorded.path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  const auto now = examine(recorded.path);
  return !now || !(*now == recorded);
}

uintmax_t tree_bytes(const fs::path& folder) {
  uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec)) total += it->file_size(size_ec);
  }
  return total;
}

// The result of one successful digest check: the state the files were in and the digest they
// matched.
struct Proven {
  std::vector<FileIdentity> files;
  std::string digest;
};

std::mutex memo_mutex;
std::map<std::string, Proven>& proven() {
  static std::map<std::string, Proven> files;
  return files;
}

}  // namespace

std::optional<Model> examine(const fs::path& file) {
  std::error_code ec;
  // Resolving links gives one model the same path, and so the same cache key, whichever link it
  // was reached through.
  const fs::path path = fs::canonical(fs::absolute(file, ec), ec);
  if (ec) return std::nullopt;
  // Links are followed (a model folder is the user's); a FIFO is never waited on.
  const io::Fd opened = io::open_regular(path.c_str(), O_RDONLY, io::Links::Follow);
  struct stat st {};
  // Asking the open descriptor rather than the path ties the size, time and inode to one and the
  // same file.
  if (opened.fd < 0 || ::fstat(opened.fd, &st) != 0) return std::nullopt;
  return Model{path, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec,
               static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::string record_text(const Record& r) {
  // The path comes last: it is the rest of the file, so any byte it holds survives.
  return fmt::format("{}name {}\ngraph {} {}\nmodel {} {} {} {}\npath {}", kRecordHeader, r.name, r.graph_bytes,
                     r.digest, r.model.size, r.model.modified_ns, r.model.device, r.model.inode,
                     r.model.path.string());
}

std::optional<Record> parse_record(std::string_view text) {
  if (!text.starts_with(kRecordHeader)) return std::nullopt;
  text.remove_prefix(kRecordHeader.size());
  // Takes one tagged line off the front of the text, so the calls must follow the order in which
  // the record is written. On a mismatch nothing is consumed. The tag holds no newline, so the
  // length subtraction cannot go below zero.
  auto line = [&text](std::string_view tag) -> std::optional<std::string_view> {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos || !text.starts_with(tag)) return std::nullopt;
    std::string_view value = text.substr(tag.size(), nl - tag.size());
    text.remove_prefix(nl + 1);
    return value;
  };
  // Keeps empty fields: "a  b" with two spaces gives three, so the exact counts demanded below
  // also refuse stray spaces.
  auto fields = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at <= s.size();) {
      const auto sp = std::min(s.find(' ', at), s.size());
      out.push_back(s.substr(at, sp - at));
      at = sp + 1;
    }
    return out;
  };
  Record r;
  const auto name = line("name ");
  const auto graph = line("graph ");
  const auto model = line("model ");
  if (!name || !graph || !model || !is_entry_name(*name) || !text.starts_with("path ")) return std::nullopt;
  r.name = std::string(*name);
  const auto g = fields(*graph);
  const auto m = fields(*model);
  if (g.size() != 2 || g[1].size() != 16 || !is_hex(g[1]) || !parse_number(g[0], r.graph_bytes)) return std::nullopt;
  r.digest = std::string(g[1]);
  if (m.size() != 4 || !parse_number(m[0], r.model.size) || !parse_number(m[1], r.model.modified_ns) ||
      !parse_number(m[2], r.model.device) || !parse_number(m[3], r.model.inode))
    return std::nullopt;
  // Skips the 5 characters of "path " and takes all the rest, newlines included.
  r.model.path = std::string(text.substr(5));
  if (r.model.path.empty() || !r.model.path.is_absolute()) return std::nullopt;
  return r;
}

std::optional<Record> read_record(const fs::path& entry) {
  std::string text;
  if (io::read_regular_file((entry / "entry.txt").c_str(), io::Links::Refuse, text, kMaxRecordBytes) != 0)
    return std::nullopt;
  return parse_record(text);
}

std::string content_digest(const std::string& key_text, const Files& files) {
  Digest d;
  d.update(key_text);
  for (const auto& f : files) {
    // Each size goes in before its bytes, so moving a boundary between files changes the digest:
    // "ab" then "c" differs from "a" then "bc".
    const std::uint64_t size = f->size();
    d.update(&size, sizeof size);
    d.update(f->data(), f->size());
  }
  return d.hex();
}

// Runs its checks from cheap to costly: total size, then the remembered result, then a read of
// every byte.
bool intact(const fs::path& entry, const Files& files, const Record& record, const std::string& key_text) {
  std::uint64_t total = 0;
  std::vector<FileIdentity> identities;
  for (const auto& f : files) {
    total += f->size();
    identities.push_back(f->identity());
  }
  if (total != record.graph_bytes) return false;
  {
    std::lock_guard lock(memo_mutex);
    const auto it = proven().find(entry.string());
    // The recorded digest is compared too, so a rewritten record forces a new read even when the
    // graph files are unchanged.
    if (it != proven().end() && it->second.files == identities && it->second.digest == record.digest) return true;
  }
  // Hashed without the lock, so other threads need not wait for a large graph; two threads may
  // both do the work and store the same result.
  if (content_digest(key_text, files) != record.digest) return false;
  std::lock_guard lock(memo_mutex);
  proven()[entry.string()] = {std::move(identities), record.digest};
  return true;
}

// Null times set the folder's modification time to now, which is what tidying sorts by. A failure
// is ignored and only leaves the entry looking older.
void touch(const fs::path& entry) { ::utimensat(AT_FDCWD, entry.c_str(), nullptr, 0); }

void tidy(const fs::path& folder, const std::string& keep, std::uintmax_t max_bytes) {
  struct Kept {
    fs::path path;
    fs::file_time_type used;
    uintmax_t bytes;
  };
  // Removal waits until the scan is over, so the folder is not changed under its own iterator.
  std::vector<fs::path> doomed;
  std::vector<Kept> kept;
  uintmax_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (io::is_temporary(name)) {
      // A temporary that does not count as abandoned may belong to a live writer, so it stays and
      // is left out of the total.
      if (io::temporary_abandoned(name)) doomed.push_back(it->path());
      continue;
    }
    if (is_old_entry_name(name)) {
      doomed.push_back(it->path());
      continue;
    }
    if (!is_entry_name(name)) continue;  // not ours
    const auto record = read_record(it->path());
    if (!record || record->name != name || model_gone_or_replaced(record->model)) {
      doomed.push_back(it->path());
      continue;
    }
    std::error_code time_ec;
    const auto used = fs::last_write_time(it->path(), time_ec);
    const uintmax_t bytes = tree_bytes(it->path());
    total += bytes;
    // The entry to keep counts towards the total but is no candidate, so the folder can stay over
    // the bound when that entry alone exceeds it.
    if (name != keep) kept.push_back({it->path(), used, bytes});
  }
  // Oldest first: with a bound of 100 and three entries of 40, the total of 120 drops to 80 after
  // one removal and the loop stops.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.used < b.used; });
  for (const Kept& k : kept) {
    if (total <= max_bytes) break;
    doomed.push_back(k.path);
    total -= k.bytes;
  }
  for (const fs::path& p : doomed) fs::remove_all(p, ec);
}

void tidy_once(const fs::path& folder, std::uintmax_t max_bytes) {
  static std::mutex mutex;
  static std::set<std::string> done;
  {
    std::lock_guard lock(mutex);
    // The folder is marked before the work starts, so a second caller returns at once, even while
    // the first is still tidying outside the lock.
    if (!done.insert(folder.string()).second) return;
  }
  tidy(folder, "", max_bytes);
}

}  // namespace harkwell::ort::graph_cache

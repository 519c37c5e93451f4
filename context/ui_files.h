// The UI's files, compiled into the executable at build time: each one brotli stream
// under its URL path, found by a perfect hash made at build time (exact lookup, no
// start-up work).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::context {

struct UiEntry {
  std::string_view path;    // "/index.html"
  std::string_view stored;  // one brotli stream of the content
};

// The hash of a table path; the generator computes the same.
std::uint64_t ui_path_hash(std::string_view path);

class UiFileTable {
 public:
  // A perfect hash over the entries: the path's hash picks a bucket, the bucket's seed
  // turns the same hash into a slot, the slot names the one entry that may match.
  struct Lookup {
    std::span<const std::uint32_t> seeds;  // per bucket
    std::span<const std::int32_t> slots;   // entry index, or -1
  };

  // entries: sorted by path (byte order); script_hashes: "'sha256-<base64>'" per script.
  constexpr UiFileTable(std::span<const UiEntry> entries, Lookup lookup,
                        std::span<const std::string_view> script_hashes, bool built)
      : entries_(entries), lookup_(lookup), script_hashes_(script_hashes), built_(built) {}

  // Byte-for-byte lookup, decompressed anew; nullopt when absent or not decodable.
  std::optional<std::string> get(std::string_view path) const;
  std::span<const UiEntry> entries() const { return entries_; }
  // The hashes a page's scripts may carry: the shared ones (no page has its own).
  std::vector<std::string_view> script_hashes(std::string_view page) const;
  std::size_t size() const { return entries_.size(); }
  // False when the UI had not been built when the executable was (an empty table).
  bool built() const { return built_; }

 private:
  const UiEntry* find(std::string_view path) const;

  std::span<const UiEntry> entries_;
  Lookup lookup_;
  std::span<const std::string_view> script_hashes_;
  bool built_;
};

// The table generated from the UI's build output (ui/build).
const UiFileTable& embedded_ui_files();

// One brotli stream decoded through 4 KiB buffers; nullopt when it does not decode.
std::optional<std::string> brotli_decompress(std::string_view stored);

// Content type from the extension ("text/html;charset=utf-8", "image/png", ...).
std::string mime_type(std::string_view path);

// "/" + the components joined by "/" (backslashes separate too; empty and "." parts and a
// trailing separator dropped).
std::string table_path(std::string_view path);

// Percent-decoding; invalid UTF-8 becomes U+FFFD.
std::string percent_decode(std::string_view text);

struct ServedFile {
  std::string path;  // the table path that answered
  std::string bytes;
  std::string mime;
};

// Answers a request for one of our own URLs (its path, still percent-encoded): the
// path, then + ".html", then + "/index.html", then "index.html"; nullopt: not found.
std::optional<ServedFile> serve_ui_path(const UiFileTable& table, std::string_view url_path);

}  // namespace harkwell::context

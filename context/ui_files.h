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

}  // namespace harkwell::context

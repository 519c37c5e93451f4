// The optimized-graph cache's folder: one entry folder per model file and session settings,
// named after a digest of everything that shapes the graph. An entry holds the graph and a
// record ("entry.txt") of the model file it came from and a digest over the graph's bytes and
// that model's identity; an entry is used only when the digest holds.
//
// Housekeeping after each write (and at a process's first use of a folder): entries whose
// model file is gone or was replaced are removed, so are leftovers of writers that died, and
// the least recently used entries go until the folder is within its size bound.
//
// Thread-safe; processes share a folder by writing private temporary folders and renaming them
// into place. Internal to platform/ort (session.cpp and its tests).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ort/mapped_file.h"

namespace harkwell::ort::graph_cache {

// The model file as the cache knows it.
struct Model {
  std::filesystem::path path;  // absolute, links resolved
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Model&) const = default;
};

// Nothing when the file cannot be examined.
std::optional<Model> examine(const std::filesystem::path& file);

// The entry's record.
struct Record {
  std::string name;         // the entry folder's name
  std::uint64_t graph_bytes = 0;  // of all its files
  std::string digest;       // over the key text and the graph's bytes
  Model model;
};

std::string record_text(const Record& r);
std::optional<Record> parse_record(std::string_view text);
std::optional<Record> read_record(const std::filesystem::path& entry);

// The digest an entry's record must hold for its files' bytes (in order) under the key text.
using Files = std::vector<std::shared_ptr<const MappedFile>>;
std::string content_digest(const std::string& key_text, const Files& files);

// Whether the mapped files are those the record describes: same total size and digest. Files
// whose identity has not changed since this process last proved them intact are not read again.
bool intact(const std::filesystem::path& entry, const Files& files, const Record& record,
            const std::string& key_text);

// Marks the entry as just used (least recently used entries go first).
void touch(const std::filesystem::path& entry);

// Removes the entries of models gone or replaced, dead writers' leftovers and entries of the
// older layout, then the least recently used entries (never `keep`) until the folder holds at
// most max_bytes.
void tidy(const std::filesystem::path& folder, const std::string& keep, std::uintmax_t max_bytes);

// tidy() once per folder and process.
void tidy_once(const std::filesystem::path& folder, std::uintmax_t max_bytes);

}  // namespace harkwell::ort::graph_cache

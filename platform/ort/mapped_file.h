// A whole file mapped read-only into memory; the mapping lives as long as the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace harkwell::ort {

// What tells one state of a file from another without reading it: any write or rename changes
// the inode or the change time, which no program can set back.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Nothing when the file cannot be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& file);

class MappedFile {
 public:
  // Null when the file cannot be opened or mapped (or is empty).
  static std::shared_ptr<const MappedFile> open(const std::filesystem::path& file);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const void* data() const { return data_; }
  std::size_t size() const { return size_; }
  // The file as it was when mapped.
  const FileIdentity& identity() const { return identity_; }

 private:
  MappedFile(void* data, std::size_t size, FileIdentity identity) : data_(data), size_(size), identity_(identity) {}
  void* data_;
  std::size_t size_;
  FileIdentity identity_;
};

}  // namespace harkwell::ort

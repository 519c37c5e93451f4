// A whole file mapped read-only into memory; the mapping lives as long as the object.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

namespace harkwell::ort {

class MappedFile {
 public:
  // Null when the file cannot be opened or mapped (or is empty).
  static std::shared_ptr<const MappedFile> open(const std::filesystem::path& file);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_;
  std::size_t size_;
};

}  // namespace harkwell::ort

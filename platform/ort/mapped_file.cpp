/*
 * Maps a cache file into memory and records the state it was in, so later code can tell whether
 * the file on disk is still the one mapped. The descriptor is needed only while opening, as the
 * mapping outlives it.
 */
#include "platform/ort/mapped_file.h"

#include "platform/io/fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harkwell::ort {
namespace {

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000ll + st.st_ctim.tv_nsec};
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& file) {
  // Files of our own cache: never through a link, never waiting on a FIFO.
  const int fd = io::open_regular(file.c_str(), O_RDONLY, io::Links::Refuse).release();
  if (fd < 0) return nullptr;
  struct stat st {};
  // An empty file is refused here because a mapping of length zero fails.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return nullptr;
  // The identity comes from the descriptor that was mapped, so a rename in between cannot mix two
  // files. The private constructor rules out make_shared.
  return std::shared_ptr<const MappedFile>(new MappedFile(data, size, identity_of(st)));
}

MappedFile::~MappedFile() { ::munmap(data_, size_); }

}  // namespace harkwell::ort

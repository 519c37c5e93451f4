// A disk that holds `room` more bytes for the WAV writers: a write past it writes what
// fits, the next one fails with ENOSPC, as write(2) does on a full file system.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "src/audio/wav_float_writer.h"

namespace harkwell::test_support {

struct SmallDisk {
  static inline long room = 0;
  static long write(int fd, const void* data, std::size_t n) {
    if (room <= 0) {
      errno = ENOSPC;
      return -1;
    }
    const long w = ::write(fd, data, std::min<std::size_t>(n, static_cast<std::size_t>(room)));
    if (w > 0) room -= w;
    return w;
  }
  explicit SmallDisk(long bytes) {
    room = bytes;
    audio::set_write_function_for_testing(&SmallDisk::write);
  }
  ~SmallDisk() { audio::set_write_function_for_testing(nullptr); }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
};

}  // namespace harkwell::test_support

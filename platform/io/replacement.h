// A file or folder of ours put in place of a name in one step, the one way the caches (the
// language model's tuning, the waveforms, the optimized graphs) write what they keep: it is made
// under a temporary name beside the target, "<name>.tmp-<pid>-<n>", created here (never an
// existing name, a link or a FIFO planted there, mode 0600/0700), filled, then renamed over the
// name. Readers see the old content or the new, whole; a link or FIFO at the name is replaced,
// never written through or waited on. A temporary left unplaced (not committed, or a step
// failed) goes with its object; one left by a process that died is found by
// temporary_abandoned(). Plain POSIX; one object per writer, any thread.
#pragma once

#include <string>
#include <string_view>

namespace harkwell::io {

class Replacement {
 public:
  enum class Kind { File, Folder };

  // Makes the temporary beside `name`, which is relative to `dir` (AT_FDCWD: the working
  // folder); error() tells when it could not be made.
  explicit Replacement(std::string name, Kind kind = Kind::File, int dir = -100 /* AT_FDCWD */);
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  // 0, or the errno of the failed creation.
  int error() const { return error_; }
  // Kind::File: the temporary, open for writing (-1 when it could not be made).
  int fd() const { return fd_; }
  // The temporary's name, relative to `dir` as `name` is (a folder's files go in it).
  const std::string& temporary() const { return temporary_; }
  // Renames the temporary over the name: 0, or the errno of the creation or the rename (the
  // temporary is removed then).
  int commit();

 private:
  void discard();
  std::string name_;
  std::string temporary_;
  Kind kind_;
  int dir_;
  int fd_ = -1;
  int error_ = 0;
  bool placed_ = false;
};

// `bytes` as the whole new content of the file `name` (relative to `dir`), through a
// Replacement: 0, or the errno of the failed step (nothing is left behind then).
int replace_file(const std::string& name, std::string_view bytes, int dir = -100 /* AT_FDCWD */);

// Whether a folder entry's name is a Replacement's temporary.
bool is_temporary(std::string_view name);
// A temporary whose writing process is no longer running: a leftover to remove.
bool temporary_abandoned(std::string_view name);

}  // namespace harkwell::io

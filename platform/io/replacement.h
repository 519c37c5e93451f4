// A file or folder of ours put in place of a name in one step, the one way the caches (the
// language model's tuning, the waveforms, the optimized graphs) and the merged recording write
// what they keep. A file is made unnamed in the name's folder (O_TMPFILE), so a process killed
// while writing leaves nothing; commit() links it under a private name beside the target,
// "<name>.tmp-<pid>-<n>", and renames that over the name. Where the file system makes no
// unnamed files, and for a folder, the temporary is made under that name from the start
// (created here: never an existing name, a link or a FIFO planted there). Readers see the old
// content or the new, whole; a link or FIFO at the name is replaced, never written through or
// waited on. A temporary left unplaced (not committed, or a step failed) goes with its object;
// one left by a process that died is found by temporary_abandoned(). Linux; one object per
// writer, any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/io/fd.h"

namespace harkwell::io {

class Replacement {
 public:
  enum class Kind { File, Folder };

  // Makes the temporary for `name`, which is relative to `dir` (AT_FDCWD: the working folder);
  // error() tells when it could not be made. A file gets `mode` (less the umask), a folder 0700.
  explicit Replacement(std::string name, Kind kind = Kind::File, int dir = -100 /* AT_FDCWD */,
                       unsigned mode = 0600);
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;
  ~Replacement();

  // 0, or the errno of the failed creation.
  int error() const { return error_; }
  // Kind::File: the temporary, open for writing (-1 when it could not be made).
  int fd() const { return fd_; }
  // Kind::Folder: the temporary's name, relative to `dir` as `name` is (its files go in it).
  const std::string& temporary() const { return temporary_; }
  // Puts the temporary at the name, replacing what was there: 0, or the errno of the creation
  // or of the failed step (the temporary is removed then and the name keeps what it held).
  int commit();

 private:
  void discard();
  // Where the temporary and the name are: a file's folder and last part, or `dir` and `name`.
  int at() const;
  const std::string& target() const;

  std::string name_;
  std::string temporary_;  // empty while a file is unnamed
  Kind kind_;
  int dir_;
  Fd folder_;         // Kind::File: the name's folder, as it was when the file was made
  std::string leaf_;  // Kind::File: the last part of the name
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

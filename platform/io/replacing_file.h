// A file that takes the place of a name only once it is whole: its bytes go into an unnamed
// file in the name's folder, and commit() puts it at the name in one step, replacing what was
// there. Dropped before that (a failed write, a full disk, the process killed), it leaves
// nothing behind and the name keeps what it held. Linux only (O_TMPFILE); one thread at a time.
#pragma once

#include <string>

#include "platform/io/fd.h"

namespace harkwell::io {

class ReplacingFile {
 public:
  ReplacingFile() = default;

  // The unnamed file, open for writing; `mode` applies (less the umask) once it is named. As
  // open_regular does, a link (ELOOP), a folder (EISDIR) or anything else that is not a regular
  // file (EINVAL) at the name is refused at once. On failure fd() is -1 and errno says why.
  static ReplacingFile create(const std::string& path, unsigned mode = 0666);

  int fd() const { return file_.fd; }

  // Puts the file at the name and closes it: 0, or the errno (the name then keeps what it held).
  // The name is never followed: whatever lies there by then is replaced, never written through.
  int commit();

 private:
  Fd folder_;  // the name's folder, as it was when the file was made
  Fd file_;
  std::string name_;  // the last part of the path
};

}  // namespace harkwell::io

// Files and folders put in place of a name through a private temporary: what sat at the name
// beforehand, failures that leave nothing behind, and the names of leftovers.
#include "platform/io/replacement.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/io/fd.h"
#include "tests/support/files.h"

namespace {
// Set: the file system makes no unnamed files, as some do not.
bool unnamed_refused = false;
}  // namespace

// Every openat of this test program: one made with O_TMPFILE is refused while unnamed_refused
// is set, the rest go to the C library's.
extern "C" int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (unnamed_refused && (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EOPNOTSUPP;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(int, const char*, int, ...)>(::dlsym(RTLD_NEXT, "openat"));
  return real(dir, path, flags, mode);
}

namespace harkwell::io {
namespace {

namespace fs = std::filesystem;

// Each way a file is made: unnamed, or (where the file system refuses that) under its temporary name.
struct Unnamed {
  bool refused;
  explicit Unnamed(bool r) : refused(r) { unnamed_refused = r; }
  ~Unnamed() { unnamed_refused = false; }
  Unnamed(const Unnamed&) = delete;
  Unnamed& operator=(const Unnamed&) = delete;
  const char* name() const { return refused ? "no unnamed files" : "unnamed files"; }
};
using test_support::read_file;

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "harkwell-io-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Everything in it but `except`.
  std::vector<std::string> others(const std::set<std::string>& except) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_))
      if (!except.count(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
  }

 private:
  fs::path path_;
};

// A file for others to read too, as the merged recording is.
int replace_shared(const fs::path& name) {
  Replacement file(name.string(), Replacement::Kind::File, AT_FDCWD, 0666);
  return file.error() != 0 ? file.error() : file.commit();
}

TEST(Replacement, TheNewFileTakesTheNameWhateverSatThere) {
  struct Case {
    const char* name;
    std::function<void(const Folder&)> plant;  // at "cache" (and "outside", which must stay)
  };
  const Case cases[] = {
      {"nothing", [](const Folder&) {}},
      {"an older file", [](const Folder& f) { std::ofstream(f / "cache") << "older content, longer than the new"; }},
      {"a link to another file",
       [](const Folder& f) {
         std::ofstream(f / "outside") << "not ours";
         fs::create_symlink(f / "outside", f / "cache");
       }},
      {"a dangling link", [](const Folder& f) { fs::create_symlink(f / "outside", f / "cache"); }},
      {"a FIFO nothing reads", [](const Folder& f) { ASSERT_EQ(::mkfifo((f / "cache").c_str(), 0600), 0); }},
  };
  for (const bool refused : {false, true}) {
    const Unnamed way(refused);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name());
      const Folder folder;
      c.plant(folder);
      const bool had_outside = fs::exists(folder / "outside");
      EXPECT_EQ(replace_file((folder / "cache").string(), "new content"), 0);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / "cache")));
      EXPECT_EQ(read_file(folder / "cache"), "new content");
      EXPECT_EQ(fs::status(folder / "cache").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      if (had_outside) {
        EXPECT_EQ(read_file(folder / "outside"), "not ours");
      }
      EXPECT_EQ(folder.others({"cache", "outside"}), std::vector<std::string>{}) << "a temporary was left";
    }
    // A file made with a wider mode has it, less the umask.
    const Folder folder;
    const mode_t umask = ::umask(022);
    const int made = replace_shared(folder / "shared");
    ::umask(umask);
    ASSERT_EQ(made, 0);
    EXPECT_EQ(fs::status(folder / "shared").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
}

TEST(Replacement, AFailedStepLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::function<void(const Folder&)> plant;
    std::string target;
    int error;
  };
  const Case cases[] = {
      {"a folder with files at the name",
       [](const Folder& f) {
         fs::create_directory(f / "cache");
         std::ofstream(f / "cache" / "kept") << "x";
       },
       "cache", EISDIR},
      {"no folder to write in", [](const Folder&) {}, "missing/cache", ENOENT},
  };
  for (const bool refused : {false, true}) {
    const Unnamed way(refused);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + way.name());
      const Folder folder;
      c.plant(folder);
      EXPECT_EQ(replace_file((folder / c.target).string(), "new content"), c.error);
      EXPECT_EQ(folder.others({"cache"}), std::vector<std::string>{});
    }
  }
  // A folder takes the place of an empty folder, not of one with files.
  const Folder folder;
  fs::create_directory(folder / "cache");
  std::ofstream(folder / "cache" / "kept") << "x";
  {
    Replacement entry((folder / "cache").string(), Replacement::Kind::Folder);
    ASSERT_EQ(entry.error(), 0);
    std::ofstream(fs::path(entry.temporary()) / "graph") << "written";
    EXPECT_EQ(entry.commit(), ENOTEMPTY);
  }
  EXPECT_EQ(read_file(folder / "cache" / "kept"), "x");
  EXPECT_EQ(folder.others({"cache"}), std::vector<std::string>{});
}

// A file has no name until it is committed, so a writer killed before then leaves nothing; only
// a file system that makes no unnamed files leaves a temporary, one told as abandoned.
TEST(Replacement, AWriterKilledBeforeCommittingLeavesWhatWasAtTheName) {
  for (const bool refused : {false, true}) {
    const Unnamed way(refused);
    SCOPED_TRACE(way.name());
    const Folder folder;
    std::ofstream(folder / "cache") << "older content";
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      Replacement file((folder / "cache").string());
      if (file.error() == 0) (void)write_all_at(file.fd(), "new", 3, 0);
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read_file(folder / "cache"), "older content");
    const auto left = folder.others({"cache"});
    if (!refused) {
      EXPECT_EQ(left, std::vector<std::string>{});
    } else {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(temporary_abandoned(left[0])) << left[0];
    }
  }
}

TEST(Replacement, AFolderIsFilledUnderItsTemporaryNameAndPlacedWhole) {
  const Folder folder;
  const Fd dir(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  {
    // Never committed: gone with everything in it.
    Replacement abandoned("entry", Replacement::Kind::Folder, dir.fd);
    ASSERT_EQ(abandoned.error(), 0);
    fs::create_directories(folder / abandoned.temporary() / "inner");
    std::ofstream(folder / abandoned.temporary() / "inner" / "graph") << "part";
    EXPECT_FALSE(fs::exists(folder / "entry"));
  }
  EXPECT_EQ(folder.others({}), std::vector<std::string>{});

  Replacement entry("entry", Replacement::Kind::Folder, dir.fd);
  ASSERT_EQ(entry.error(), 0);
  EXPECT_TRUE(is_temporary(entry.temporary()));
  EXPECT_FALSE(temporary_abandoned(entry.temporary())) << "its writer runs";
  std::ofstream(folder / entry.temporary() / "graph") << "whole";
  EXPECT_EQ(entry.commit(), 0);
  EXPECT_EQ(read_file(folder / "entry" / "graph"), "whole");
  EXPECT_EQ(folder.others({"entry"}), std::vector<std::string>{});
}

TEST(Replacement, TemporariesAreToldByNameAndLeftoversByTheirWriter) {
  const std::string mine = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool temporary, abandoned;
  };
  const Case cases[] = {
      {"entry.tmp-" + mine + "-3", true, false},
      {"entry.tmp-999999999-0", true, true},  // above any pid the system hands out
      {"entry", false, false},
      {"entry.tmp-12", false, false},
      {"entry.tmp-12-", false, false},
      {"entry.tmp-x-1", false, false},
      {"entry.tmp-0-1", false, false},
      {".tmp-999999999-0", false, false},
      {"entry.tmpl-999999999-0", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_temporary(c.name), c.temporary) << c.name;
    EXPECT_EQ(temporary_abandoned(c.name), c.abandoned) << c.name;
  }
}

}  // namespace
}  // namespace harkwell::io

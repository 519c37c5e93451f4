// plugin:fs: files and folders below the paths the fs scope admits. Every path is made
// absolute and normalised, then checked, before anything is touched.
#include "platform/desktop/services/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace harkwell::services {

namespace fs = std::filesystem;
using detail::invalid_arg;

namespace {

std::string err_text(const std::error_code& ec) { return ec.message(); }

// Holds its own copy of the options, so it does not depend on the request's arguments.
struct Target {
  fs::path path;
  Json options;
};

// {path, options: {baseDir}} -> the checked absolute path.
Target checked_target(ServiceContext& context, const Json& args, std::string_view command,
                      std::string_view path_key = "path", std::string_view base_key = "baseDir") {
  const std::string raw = detail::require_string(args, command, path_key);
  const Json& options = detail::optional_object(args, command, "options");
  // A missing base becomes null, which resolve_path refuses only for a relative path.
  const Json base = options.contains(base_key) ? options.at(base_key) : Json(nullptr);
  Target t{detail::resolve_path(context, command, raw, base), options};
  detail::check_fs_scope(context, t.path);
  return t;
}

// Only a JSON true counts; 1, "true" and a missing key all read as false. options must be an
// object.
bool option_true(const Json& options, std::string_view key) {
  auto it = options.find(key);
  return it != options.end() && it->is_boolean() && it->get<bool>();
}

// Opens (creating) the file where the scope admits it and writes all of data; O_TRUNC or
// O_APPEND from flags.
void write_plain(ServiceContext& context, const fs::path& path, std::string_view data, int flags) {
  // release() hands the descriptor over, so each way out of this function has to close it.
  const int fd = detail::open_in_scope(context, path, O_WRONLY | O_CREAT | flags).release();
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category());
    }
    // write may take less than it was given: after 4 of 10 bytes the loop goes on at offset 4 with
    // 6 left.
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category());
}

// Whole milliseconds since the epoch, the rest cut off: 1 s and 500,000,000 ns give 1500.
std::int64_t millis(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

rt::Task<Response> exists(Request request, ServiceContext& context) {
  auto target = checked_target(context, request.args, "exists");
  // The path is copied into the closure because it runs on a blocking thread; the other handlers
  // here do the same.
  auto probe = [path = target.path, &context] {
    try {
      // O_PATH needs no read permission on the file itself, so an unreadable file still exists. A
      // system error of whatever kind answers false, while a ServiceError from the scope goes on
      // to the caller.
      detail::open_in_scope(context, path, O_PATH);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  };
  co_return Response::json(co_await rt::spawn_blocking(std::move(probe)));
}

// The folder `name` inside the open folder `parent`, made when missing and opened without
// following a link; a link there is followed only where the scope admits its target (as
// `shown`, the page's path to it). Throws std::system_error or ServiceError.
detail::Fd make_and_open(ServiceContext& context, int parent, const std::string& name, const fs::path& shown) {
  // EEXIST is no failure: the open below finds out whether a folder really stands there.
  const bool made = ::mkdirat(parent, name.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) throw std::system_error(errno, std::generic_category());
  detail::Fd dir;
  // The next level is made relative to this descriptor, so renaming or swapping a folder higher up
  // cannot lead the work elsewhere.
  dir.fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir.fd >= 0) return dir;
  struct stat st;
  // O_NOFOLLOW makes the open fail on a link as it does on a file; this tells the two apart.
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return detail::open_in_scope(context, shown, O_PATH | O_DIRECTORY);
  }
  throw std::system_error(EEXIST, std::generic_category());  // a file stands there
}

// Makes the folder and those above it: each inside the one made before, opened once, so the
// work grows with the depth alone. The folders above the first one the scope admits (a fresh
// data folder's parents) are made as they are named.
void make_folders(ServiceContext& context, const fs::path& path) {
  // For /home/u/data/x with a scope that starts at /home/u/data, the parts are "/", "home", "u",
  // "data" and "x". The first loop makes or finds the folders down to /home/u, pin_entry then
  // holds that folder while "data" is made in it, and the second loop makes "x" inside "data".
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(part.string());
  fs::path prefix;
  std::size_t k = 0;
  for (; k < parts.size(); ++k) {
    prefix /= parts[k];
    // Stops at the full path at the latest, so k stays a valid index after the loop. fs_scope can
    // be called directly because checked_target has already refused an unset one.
    if (prefix == path || context.fs_scope(prefix)) break;
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category());
  }
  auto entry = detail::pin_entry(context, prefix);
  detail::Fd dir = make_and_open(context, entry.dir.fd, entry.name, prefix);
  // Starts one further on, as the folder at k has just been made; when that was the last part,
  // nothing is left to do.
  for (++k; k < parts.size(); ++k) {
    prefix /= parts[k];
    // The old dir stays open while its child is made and opened, and only then is replaced.
    dir = make_and_open(context, dir.fd, parts[k], prefix);
  }
  // Where the last one was made is what the scope admits.
  if (!context.fs_scope(detail::real_path_of(dir.fd))) throw ServiceError("forbidden path: " + path.string());
}

rt::Task<Response> mkdir(Request request, ServiceContext& context) {
  auto target = checked_target(context, request.args, "mkdir");
  // With recursive, a folder that already exists is a success; without it, that is an error, and
  // so is a missing parent.
  const bool recursive = option_true(target.options, "recursive");
  auto make = [path = target.path, recursive, &context] {
    std::error_code ec;
    try {
      if (recursive) {
        make_folders(context, path);
      } else {
        // Made inside its checked parent.
        auto entry = detail::pin_entry(context, path);
        if (::mkdirat(entry.dir.fd, entry.name.c_str(), 0777) != 0) ec = std::error_code(errno, std::generic_category());
      }
    } catch (const std::system_error& e) {
      ec = e.code();
    }
    if (ec) {
      throw ServiceError("failed to create directory at path: " + path.string() + " with error: " + err_text(ec));
    }
  };
  co_await rt::spawn_blocking(std::move(make));
  co_return Response::json(nullptr);
}

rt::Task<Response> create(Request request, ServiceContext& context) {
  auto target = checked_target(context, request.args, "create");
  auto make = [path = target.path, &context] {
    // Keeps this truncation from falling into another service write to the same path. The lock is
    // taken on the blocking thread, where waiting is allowed.
    auto lock = context.shared().writes.lock(path);
    try {
      // An existing file is emptied, not refused.
      write_plain(context, path, {}, O_TRUNC);
    } catch (const std::system_error& e) {
      throw ServiceError("failed to create file at path: " + path.string() + " with error: " + err_text(e.code()));
    }
  };
  co_await rt::spawn_blocking(std::move(make));
  co_return Response::json(nullptr);
}

// Takes two forms of request, a raw body with headers or plain JSON arguments, and brings both to
// the same args and data, so that one path check and one write serve them.
rt::Task<Response> write_text_file(Request request, ServiceContext& context) {
  Json args;
  std::string data;
  if (request.body) {
    // Raw body: the path (percent-encoded) and the options (JSON text) come as headers.
    auto path_header = request.headers.find("path");
    if (path_header == request.headers.end()) invalid_arg("write_text_file", "path", "missing header `path`");
    // Decoded before checked_target runs, so the NUL and scope checks see the text that will be
    // opened.
    args["path"] = detail::percent_decode(path_header->second);
    if (auto opt = request.headers.find("options"); opt != request.headers.end() && !opt->second.empty()) {
      // The depth is measured before parsing, so overly nested text never reaches the parser; it
      // is marked discarded and ends in the same error as malformed JSON.
      Json options = json::nesting_depth(opt->second) > json::kMaxOutsideDepth
                         ? Json(Json::value_t::discarded)
                         : Json::parse(opt->second, nullptr, false);
      if (options.is_discarded() || !(options.is_object() || options.is_null())) {
        invalid_arg("write_text_file", "options", "expected a JSON object");
      }
      args["options"] = options;
    }
    data = std::move(*request.body);
  } else {
    args = request.args;
    // The data may be a text or a list of byte values: [72, 105] writes "Hi".
    data = detail::bytes_from_json(detail::require(args, "write_text_file", "data"), "write_text_file", "data");
  }
  auto target = checked_target(context, args, "write_text_file");
  const bool append = option_true(target.options, "append");
  auto write = [path = target.path, data = std::move(data), append, &context] {
    auto lock = context.shared().writes.lock(path);
    try {
      if (append) {
        // Appends to the file in place, so a failure midway leaves the part already written. The
        // replacing branch keeps the old content until its rename.
        write_plain(context, path, data, O_APPEND);
      } else {
        // Written beside the entry in its checked folder and renamed over the entry there.
        auto entry = detail::pin_entry(context, path);
        detail::write_file_atomically(entry.at(), data);
      }
    } catch (const std::system_error& e) {
      throw ServiceError("failed to write file at path: " + path.string() + " with error: " + err_text(e.code()));
    }
  };
  co_await rt::spawn_blocking(std::move(write));
  co_return Response::json(nullptr);
}

// Returns the bytes as they are, with no check that they form valid text.
rt::Task<Response> read_text_file(Request request, ServiceContext& context) {
  auto target = checked_target(context, request.args, "read_text_file");
  auto read = [path = target.path, &context] {
    // Builds the error instead of throwing it, so callers can close the descriptor first.
    auto fail = [&](int err) {
      return ServiceError("failed to read file at path: " + path.string() +
                          " with error: " + detail::system_error_text(err));
    };
    int fd = -1;
    try {
      fd = detail::open_in_scope(context, path, O_RDONLY).release();
    } catch (const std::system_error& e) {
      throw fail(e.code().value());
    }
    struct stat st;
    // Opening a folder read-only succeeds, so it has to be told apart here.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      throw fail(EISDIR);
    }
    std::string out;
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        throw fail(err);
      }
      // Zero bytes mean the end of the file; a short read does not, so the loop goes on until
      // then.
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  };
  co_return Response::raw(co_await rt::spawn_blocking(std::move(read)));
}

rt::Task<Response> remove(Request request, ServiceContext& context) {
  auto target = checked_target(context, request.args, "remove");
  const bool recursive = option_true(target.options, "recursive");
  auto erase = [path = target.path, recursive, &context] {
    std::error_code ec;
    const auto entry = detail::pin_entry(context, path);
    const fs::path at = entry.at();
    // Looks at the entry itself and not through a link. A link to a folder is thus no directory
    // here, and even a recursive remove deletes only the link.
    const auto status = fs::symlink_status(at, ec);
    // fs::remove reports no error for a missing entry, so that case is made one here.
    if (!ec && !fs::exists(status)) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (!ec) {
      if (recursive && fs::is_directory(status)) {
        fs::remove_all(at, ec);
      } else {
        // A folder is removed here only if it is empty.
        fs::remove(at, ec);
      }
    }
    if (ec) throw ServiceError("failed to remove path: " + path.string() + " with error: " + err_text(ec));
  };
  co_await rt::spawn_blocking(std::move(erase));
  co_return Response::json(nullptr);
}

rt::Task<Response> rename(Request request, ServiceContext& context) {
  const Json& options = detail::optional_object(request.args, "rename", "options");
  // Each end has its own base folder, so checked_target, which handles one path, does not fit.
  auto base = [&](const char* key) { return options.contains(key) ? options.at(key) : Json(nullptr); };
  const auto from = detail::resolve_path(context, "rename", detail::require_string(request.args, "rename", "oldPath"),
                                         base("oldPathBaseDir"));
  const auto to = detail::resolve_path(context, "rename", detail::require_string(request.args, "rename", "newPath"),
                                       base("newPathBaseDir"));
  // Both ends must be admitted before either is touched, or a rename could carry files into or out
  // of the scope.
  detail::check_fs_scope(context, from);
  detail::check_fs_scope(context, to);
  auto move = [from, to, &context] {
    // Locks the destination, so the rename does not land amid another service write to that path.
    auto lock = context.shared().writes.lock(to);
    const auto source = detail::pin_entry(context, from);
    const auto target = detail::pin_entry(context, to);
    // Replaces an existing file at the new path. Between file systems it fails with EXDEV; nothing
    // is copied instead.
    if (::renameat(source.dir.fd, source.name.c_str(), target.dir.fd, target.name.c_str()) != 0) {
      throw ServiceError("failed to rename old path: " + from.string() + " to new path: " + to.string() +
                         " with error: " + detail::system_error_text(errno));
    }
  };
  co_await rt::spawn_blocking(std::move(move));
  co_return Response::json(nullptr);
}

rt::Task<Response> read_dir(Request request, ServiceContext& context) {
  auto target = checked_target(context, request.args, "read_dir");
  auto list = [path = target.path, &context] {
    std::error_code ec;
    Json entries = Json::array();
    detail::Fd folder;
    try {
      folder = detail::open_in_scope(context, path, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error& e) {
      ec = e.code();
    }
    fs::directory_iterator it, end;
    // Lists the folder that was opened and checked, even if its path has since come to name
    // another one. The entries' paths run through this descriptor, so folder must stay open until
    // the loop ends.
    if (!ec) it = fs::directory_iterator("/proc/self/fd/" + std::to_string(folder.fd), ec);
    for (; !ec && it != end; it.increment(ec)) {
      // An entry that vanishes or cannot be examined is listed with false flags instead of failing
      // the whole listing.
      std::error_code ignored;
      const auto link = it->symlink_status(ignored);
      entries.push_back({{"name", it->path().filename().string()},
                         {"isDirectory", it->is_directory(ignored)},
                         {"isFile", it->is_regular_file(ignored)},
                         {"isSymlink", fs::is_symlink(link)}});
    }
    if (ec) {
      throw ServiceError("failed to read directory at path: " + path.string() + " with error: " + err_text(ec));
    }
    return entries;
  };
  co_return Response::json(co_await rt::spawn_blocking(std::move(list)));
}

rt::Task<Response> stat(Request request, ServiceContext& context) {
  auto target = checked_target(context, request.args, "stat");
  auto probe = [path = target.path, &context] {
    struct stat st;
    struct stat lst;
    int err = 0;
    try {
      const auto entry = detail::pin_entry(context, path);
      // Two lookups: lst describes the entry itself and serves isSymlink alone, st describes what
      // it leads to and gives the rest. A dangling link therefore ends in an error.
      if (::fstatat(entry.dir.fd, entry.name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) err = errno;
      if (!err && ::fstat(detail::open_in_scope(context, path, O_PATH).fd, &st) != 0) err = errno;
    } catch (const std::system_error& e) {
      err = e.code().value();
    }
    if (err) {
      throw ServiceError("failed to get metadata of path: " + path.string() +
                         " with error: " + detail::system_error_text(err));
    }
    // readonly means that no write bit is set for anyone: 0444 gives true, 0644 false. It does not
    // say whether this process may write. mode keeps the file type bits, so a regular file with
    // 0644 shows as 33188 (octal 100644).
    return Json{{"isFile", S_ISREG(st.st_mode)},
                {"isDirectory", S_ISDIR(st.st_mode)},
                {"isSymlink", S_ISLNK(lst.st_mode)},
                {"size", static_cast<std::uint64_t>(st.st_size)},
                {"mtime", millis(st.st_mtim)},
                {"atime", millis(st.st_atim)},
                {"readonly", (st.st_mode & 0222) == 0},
                {"mode", st.st_mode},
                {"uid", st.st_uid},
                {"gid", st.st_gid}};
  };
  co_return Response::json(co_await rt::spawn_blocking(std::move(probe)));
}

}  // namespace

// The part after the bar is also the command name each handler puts into its argument errors;
// change both together.
void register_fs(Registry& registry) {
  registry.add("plugin:fs|exists", exists);
  registry.add("plugin:fs|mkdir", mkdir);
  registry.add("plugin:fs|create", create);
  registry.add("plugin:fs|write_text_file", write_text_file);
  registry.add("plugin:fs|read_text_file", read_text_file);
  registry.add("plugin:fs|remove", remove);
  registry.add("plugin:fs|rename", rename);
  registry.add("plugin:fs|read_dir", read_dir);
  registry.add("plugin:fs|stat", stat);
}

}  // namespace harkwell::services

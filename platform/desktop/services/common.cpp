/*
 * Holds the common ground of the desktop services: the table from command keys to handlers, the
 * running of outside programs, and the helpers with which handlers check arguments, settle paths
 * and write files. A path argument goes through resolve_path, which makes it absolute and normal
 * but grants nothing; check_fs_scope must follow before the path is used. Bad arguments and failed
 * programs are thrown as ServiceError, while write_file_atomically throws std::system_error and
 * leaves the wording to its caller. Threads meet at the list of engine variables and at the
 * per-path write locks, each behind a mutex.
 */
#include "platform/desktop/services/internal.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

extern char** environ;

namespace harkwell::services {

namespace fs = std::filesystem;

ServiceContext::ServiceContext() : shared_(std::make_unique<detail::SharedState>()) {}
ServiceContext::~ServiceContext() = default;

// Adding a key twice keeps the later handler without an error, so keys must be unique across the
// register functions.
void Registry::add(std::string key, Handler handler) { handlers_[std::move(key)] = std::move(handler); }

// Null for an unknown key. The pointer leads into handlers_, so it must not outlive the registry.
const Handler* Registry::find(std::string_view key) const {
  auto it = handlers_.find(key);
  return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<std::string> Registry::keys() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [key, _] : handlers_) out.push_back(key);
  return out;
}

void register_services(Registry& registry) {
  register_path(registry);
  register_fs(registry);
  register_sql(registry);
  register_http(registry);
  register_download(registry);
  register_os(registry);
  register_app(registry);
  register_autostart(registry);
  register_opener(registry);
  register_notification(registry);
  register_deep_link(registry);
  register_store(registry);
}

namespace {

// Also held while launch_program walks environ, so that set_engine_variable cannot change the
// environment in mid-walk.
std::mutex engine_variables_mutex;
std::vector<std::string> engine_variables;  // "NAME=" prefixes

}  // namespace

// True only when this call set the variable. A name already present, even with an empty value, is
// kept and not recorded, so launch_program still passes that value on to programs.
bool set_engine_variable(const std::string& name, const std::string& value) {
  std::lock_guard lock(engine_variables_mutex);
  if (std::getenv(name.c_str())) return false;
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) return false;
  // The "=" belongs to the prefix: "LANG=" matches LANG=C but not LANGUAGE=en.
  engine_variables.push_back(name + "=");
  return true;
}

// Blocks the calling thread until the program ends and returns only on exit status 0. The child
// gets this process's environment without the variables set_engine_variable added.
void launch_program(const std::vector<std::string>& argv) {
  if (argv.empty()) throw ServiceError("no program to run");
  std::vector<char*> args;
  // posix_spawnp takes char* but does not write through it. The pointers lead into argv's strings,
  // and a null pointer must end the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  {
    std::lock_guard lock(engine_variables_mutex);
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (std::none_of(engine_variables.begin(), engine_variables.end(),
                       [&](const std::string& prefix) { return entry.starts_with(prefix); }))
        env.push_back(*e);
    }
  }
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child must not read the application's input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // The error number is the return value, not errno. A program name without a slash is looked up
  // in PATH.
  const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw ServiceError("failed to run " + argv[0] + ": " + detail::system_error_text(rc));

  int status = 0;
  // A signal handler can interrupt the wait; it is then repeated, or the child would stay
  // unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw ServiceError("failed to wait for " + argv[0] + ": " + detail::system_error_text(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) {
    throw ServiceError(argv[0] + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  throw ServiceError(argv[0] + " ended by signal " + std::to_string(WTERMSIG(status)));
}

namespace detail {

// Always throws. Callers such as require dereference an iterator right after the check and rely on
// it not returning.
void invalid_arg(std::string_view command, std::string_view key, std::string_view why) {
  throw ServiceError("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                     "`: " + std::string(why));
}

// The reference leads into args, which must outlive it. A field that holds null counts as present
// here.
const Json& require(const Json& args, std::string_view command, std::string_view key) {
  if (!args.is_object()) invalid_arg(command, key, "command arguments must be an object");
  auto it = args.find(key);
  if (it == args.end()) invalid_arg(command, key, "missing field `" + std::string(key) + "`");
  return *it;
}

// Every text argument of a service names something (a path, a database, a store, an
// address, a statement): the system would read it only up to a NUL, so none may hold one.
static std::string text_without_nul(const Json& v, std::string_view command, std::string_view key) {
  std::string text = v.get<std::string>();
  if (text.find('\0') != std::string::npos) invalid_arg(command, key, "the text holds a NUL character");
  return text;
}

std::string require_string(const Json& args, std::string_view command, std::string_view key) {
  const Json& v = require(args, command, key);
  if (!v.is_string()) invalid_arg(command, key, "expected a string");
  return text_without_nul(v, command, key);
}

// An absent field and a null one both give nullopt; a value of another type is still an error.
std::optional<std::string> optional_string(const Json& args, std::string_view command, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) invalid_arg(command, key, "expected a string");
  return text_without_nul(*it, command, key);
}

// The result refers either into args or to the static empty object, so callers can look up options
// without testing for their absence.
const Json& optional_object(const Json& args, std::string_view command, std::string_view key) {
  static const Json empty = Json::object();
  if (!args.is_object()) return empty;
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return empty;
  if (!it->is_object()) invalid_arg(command, key, "expected an object");
  return *it;
}

std::string bytes_from_json(const Json& value, std::string_view command, std::string_view key) {
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_array()) invalid_arg(command, key, "expected a text or a list of bytes");
  std::string out;
  out.reserve(value.size());
  for (const Json& b : value) {
    // Unsigned numbers too large for int64_t turn negative in the conversion, so the first
    // comparison rejects them.
    if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255) {
      invalid_arg(command, key, "expected a list of byte values 0-255");
    }
    out.push_back(static_cast<char>(b.get<std::int64_t>()));
  }
  return out;
}

// An absolute path ignores base_dir; a relative one needs it. The work is on the text alone, so
// links are not resolved.
fs::path resolve_path(ServiceContext& context, std::string_view command, const std::string& path,
                      const Json& base_dir) {
  if (path.empty()) invalid_arg(command, "path", "the path is empty");
  if (path.find('\0') != std::string::npos) invalid_arg(command, "path", "the path holds a NUL character");
  fs::path p(path);
  if (!p.is_absolute()) {
    if (base_dir.is_null()) {
      throw ServiceError("path must be absolute or relative to a base directory: " + path);
    }
    auto dir = parse_base_directory(base_dir);
    if (!dir) invalid_arg(command, "options", "unknown base directory " + base_dir.dump());
    auto root = context.dirs.get(*dir);
    if (!root) throw ServiceError("unknown path: the folder " + std::string(base_directory_name(*dir)) +
                                  " is not defined on this system");
    p = *root / p;
  }
  // Done after joining, so ".." can climb out of the base folder: "../x" below /home/u gives
  // /home/x. The scope check must therefore see this result, not the raw text.
  p = p.lexically_normal();
  // "/a/b/" and "/a/b" are the same folder; keep the plain form for scope checks and texts.
  if (p.has_parent_path() && !p.has_filename() && p != p.root_path()) p = p.parent_path();
  // The root counts as a component too: "/a/b" has three.
  if (std::distance(p.begin(), p.end()) > static_cast<std::ptrdiff_t>(kMaxPathComponents)) {
    invalid_arg(command, "path", "the path has more than " + std::to_string(kMaxPathComponents) + " components");
  }
  return p;
}

// With no scope function set, every path is refused.
void check_fs_scope(ServiceContext& context, const fs::path& path) {
  if (!context.fs_scope || !context.fs_scope(path)) throw ServiceError("forbidden path: " + path.string());
}

std::string system_error_text(int error_number) { return std::generic_category().message(error_number); }

WriteLocks::Guard::Guard(WriteLocks& owner, std::string key, std::shared_ptr<std::mutex> mutex)
    : owner_(owner), key_(std::move(key)), mutex_(std::move(mutex)) {
  // Waits after WriteLocks::lock has released the map's mutex, so a long write to one path does
  // not hold up the others.
  mutex_->lock();
}

WriteLocks::Guard::~Guard() {
  mutex_->unlock();
  // The reset and the expiry test happen under the map's mutex. Otherwise a new writer could take
  // up the entry between the test and the erase, and a later one would get a different mutex for
  // the same path.
  std::lock_guard lock(owner_.mutex_);
  mutex_.reset();
  // The last writer of a path drops its entry, so the map holds only paths in use.
  auto it = owner_.locks_.find(key_);
  if (it != owner_.locks_.end() && it->second.expired()) owner_.locks_.erase(it);
}

// The key is the path's text, so writers exclude each other only if they pass the same normalised
// form.
WriteLocks::Guard WriteLocks::lock(const fs::path& path) {
  std::shared_ptr<std::mutex> mutex;
  std::string key = path.string();
  {
    std::lock_guard lock(mutex_);
    auto& slot = locks_[key];
    // The map holds weak pointers: this yields the mutex of a current holder or waiter, or null
    // when there is none.
    mutex = slot.lock();
    if (!mutex) {
      mutex = std::make_shared<std::mutex>();
      slot = mutex;
    }
  }
  return Guard(*this, std::move(key), std::move(mutex));
}

// Read without changing it: umask() itself would briefly change it for every thread.
static mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is octal text after the six characters of "Umask:"; strtoul skips the blank
    // between.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// Readers see the old content or the new, not a mixture. The temporary file lies in the same
// folder because rename cannot cross file systems.
void write_file_atomically(const fs::path& path, std::string_view data) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  int fd = -1;
  fs::path temp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
    temp = dir / ("." + path.filename().string() + "." + suffix + ".tmp");
    // O_EXCL refuses a name that exists, links included; only that case is tried again, with a new
    // random suffix.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category());
  }
  if (fd < 0) throw std::system_error(EEXIST, std::generic_category());

  // errno is passed as an argument, so it is read before close and unlink can overwrite it.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category());
  };
  // Same permission bits as the file it replaces; a new file gets the usual 0666 & ~umask.
  mode_t mode;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode = 0666 & ~process_umask();
  }
  // fchmod ignores the umask, hence the masking above: 0666 with umask 022 gives 0644.
  if (::fchmod(fd, mode) != 0) fail(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category());
  }
}

}  // namespace detail
}  // namespace harkwell::services

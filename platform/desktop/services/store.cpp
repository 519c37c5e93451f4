// plugin:store: named key-value stores for pages. Each store is one JSON object kept in
// memory and in the file <collection>/<id>.json, the collection being "stores" in the
// application's data folder unless a page moved it (only within the file scope). A store is
// read from its file on first use; its file is written atomically (a temporary file renamed
// over it), never through a link, and read only when it is a regular file of bounded size and
// nesting. A store whose saving was denied is never written.
//
// When a store is written: after a change when its option `saveOnChange` is on (the default),
// on `save`, `save_some` and `save_all`, each time after its save strategy ("immediate": at
// once; "debounce": `interval` ms after the last request; "throttle": at once, then at most
// once per `interval`, the last state last); at once on the `_now` forms and on `unload`;
// every `interval` ms while an autosave runs (changed stores only); and when the service goes,
// for changed stores whose option `saveOnExit` is on (the default).
//
// Threads: the table's lock guards memory only; files are read and written without it (a
// path's writes follow one another through the shared write locks). Timed saves run on one
// thread of the table's own, started when first needed and ended with the table.
//
// Bounds: 64 stores loaded, 8 MiB of JSON text each, 32 MiB together.
//
// Arguments: `id` (a store name: letters, digits, '.', '_' and '-', not starting with '.'),
// `ids` (a list of them), `state` (an object), `options` (an object: `saveOnChange`,
// `saveOnExit`, `saveStrategy`, `saveInterval`), `path`, `strategy` ({"strategy":
// "immediate" | "debounce" | "throttle", "interval": ms}) and `interval` (ms).
#include "platform/desktop/services/internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace harkwell::services {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

class SteadyClock final : public ServiceClock {
 public:
  time_point now() override { return Clock::now(); }
  void wait(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point until) override {
    if (until == time_point::max()) wake.wait(lock);
    else wake.wait_until(lock, until);
  }
};

constexpr std::size_t kMaxIdLength = 128;
// A page may not fill memory or descriptors with stores or names.
constexpr std::size_t kMaxStores = 64;
constexpr std::size_t kMaxNamedFlags = 1024;
constexpr std::size_t kMaxStoreFileBytes = 8 << 20;  // a store's JSON text, in its file or in memory
constexpr std::size_t kMaxTotalBytes = 32 << 20;     // of every loaded store together

struct Strategy {
  std::string name = "immediate";
  Millis interval{0};
  Json json() const { return Json{{"strategy", name}, {"interval", interval.count()}}; }
};

struct Store {
  Json state = Json::object();
  bool save_on_change = true;
  bool save_on_exit = true;
  std::optional<Strategy> strategy;  // nullopt: the default
  bool save_denied = false;
  bool sync_denied = false;
  std::uint64_t version = 0;  // counts changes
  std::uint64_t saved = 0;    // the version the file holds
  std::size_t bytes = 0;      // the length of its JSON text
  std::optional<Clock::time_point> due;         // a debounced or throttled save waits
  std::optional<Clock::time_point> last_write;  // for throttling
};

}  // namespace

namespace detail {

struct StoreTable {
  explicit StoreTable(ServiceContext& c)
      : context(c), clock(c.clock ? c.clock : std::make_shared<SteadyClock>()) {}
  ~StoreTable();

  ServiceContext& context;  // owns the table
  const std::shared_ptr<ServiceClock> clock;
  std::mutex mutex;
  std::optional<fs::path> collection;  // set by a page; else <AppData>/stores
  std::map<std::string, Store> stores;
  std::size_t total_bytes = 0;  // of the stores' JSON texts
  std::set<std::string> save_denied, sync_denied;  // also for stores not loaded yet
  std::optional<Millis> autosave;
  Clock::time_point next_autosave;

  std::condition_variable wake;  // the timer's
  bool stopping = false;
  std::thread timer;
};

}  // namespace detail

namespace {

using detail::StoreTable;
using Lock = std::unique_lock<std::mutex>;

std::string store_id(const Json& args, std::string_view command) {
  const std::string id = detail::require_string(args, command, "id");
  bool ok = !id.empty() && id.size() <= kMaxIdLength && id[0] != '.';
  for (char c : id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                c == '-');
  }
  if (!ok) detail::invalid_arg(command, "id", "expected a store name of letters, digits, '.', '_' and '-'");
  return id;
}

std::vector<std::string> store_ids(const Json& args, std::string_view command) {
  const Json& value = detail::require(args, command, "ids");
  if (!value.is_array()) detail::invalid_arg(command, "ids", "expected a list of store names");
  std::vector<std::string> ids;
  for (const auto& v : value) ids.push_back(store_id(Json{{"id", v}}, command));
  return ids;
}

Millis milliseconds(const Json& value, std::string_view command, std::string_view key) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 86'400'000) {
    detail::invalid_arg(command, key, "expected milliseconds (a whole number from 0 to 86400000)");
  }
  return Millis(value.get<std::int64_t>());
}

Strategy strategy_named(const Json& name, std::string_view command, std::string_view key) {
  if (!name.is_string() || (name != "immediate" && name != "debounce" && name != "throttle")) {
    detail::invalid_arg(command, key, "expected \"immediate\", \"debounce\" or \"throttle\"");
  }
  return Strategy{name.get<std::string>(), Millis(0)};
}

Strategy checked_strategy(const Json& value, std::string_view command, std::string_view key) {
  if (!value.is_object() || !value.contains("strategy")) {
    detail::invalid_arg(command, key, "expected an object with `strategy` and `interval`");
  }
  Strategy s = strategy_named(value["strategy"], command, key);
  s.interval = milliseconds(value.value("interval", Json(0)), command, key);
  return s;
}

// The folder the stores live in, and whether a page chose it (then the fs scope decides).
struct Folder {
  fs::path path;
  bool chosen = false;
};

Folder collection(StoreTable& t) {
  if (t.collection) return {*t.collection, true};
  auto data = t.context.dirs.get(BaseDirectory::AppData);
  if (!data) throw ServiceError("unknown path: the application's data folder is not defined on this system");
  return {*data / "stores", false};
}

std::string file_name(const std::string& id) { return id + ".json"; }

// Opens the folder (made first when `create`); a chosen one must still lie in the fs scope
// where the kernel opened it. An absent folder gives no descriptor when not `create`.
detail::Fd open_folder(StoreTable& t, const Folder& folder, bool create) {
  if (create) {
    std::error_code ec;
    fs::create_directories(folder.path, ec);
    if (ec) {
      throw ServiceError("failed to create directory at path: " + folder.path.string() + " with error: " + ec.message());
    }
  }
  detail::Fd dir;
  dir.fd = ::open(folder.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) {
    if (errno == ENOENT && !create) return dir;
    throw ServiceError("failed to open directory at path: " + folder.path.string() +
                       " with error: " + detail::system_error_text(errno));
  }
  if (folder.chosen && !(t.context.fs_scope && t.context.fs_scope(detail::real_path_of(dir.fd)))) {
    throw ServiceError("forbidden path: " + folder.path.string());
  }
  return dir;
}

// The store's state from its file; an empty store when there is no file.
Json read_store(StoreTable& t, const Folder& folder, const std::string& id) {
  const fs::path file = folder.path / file_name(id);
  auto fail = [&](const std::string& why) { return ServiceError("failed to load store " + id + ": " + why); };
  const detail::Fd dir = open_folder(t, folder, false);
  if (dir.fd < 0) return Json::object();
  // Not blocking: a FIFO opens at once (and is refused below) instead of waiting for a writer.
  detail::Fd in;
  in.fd = ::openat(dir.fd, file_name(id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in.fd < 0) {
    if (errno == ENOENT) return Json::object();
    if (errno == ELOOP) throw fail(file.string() + " is a link, not a regular file");
    throw fail("failed to read file at path: " + file.string() + " with error: " + detail::system_error_text(errno));
  }
  struct stat st;
  if (::fstat(in.fd, &st) != 0) throw fail(file.string() + ": " + detail::system_error_text(errno));
  if (!S_ISREG(st.st_mode)) throw fail(file.string() + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStoreFileBytes) {
    throw fail(file.string() + " is larger than " + std::to_string(kMaxStoreFileBytes >> 20) + " MiB");
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw fail("failed to read file at path: " + file.string() + " with error: " + detail::system_error_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxStoreFileBytes) {
      throw fail(file.string() + " is larger than " + std::to_string(kMaxStoreFileBytes >> 20) + " MiB");
    }
  }
  if (json::nesting_depth(text) > json::kMaxOutsideDepth) {
    throw fail(file.string() + " nests deeper than " + std::to_string(json::kMaxOutsideDepth) + " levels");
  }
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) throw fail(file.string() + " does not hold a JSON object");
  return doc;
}

// Makes sure the store is in memory; its file is read without the lock.
void ensure_loaded(StoreTable& t, const std::string& id) {
  auto too_many = [&] {
    return ServiceError("too many stores loaded (" + std::to_string(kMaxStores) + "): unload one before loading " + id);
  };
  Folder folder;
  {
    Lock lock(t.mutex);
    if (t.stores.count(id)) return;
    if (t.stores.size() >= kMaxStores) throw too_many();
    folder = collection(t);
  }
  Store store;
  store.state = read_store(t, folder, id);
  store.bytes = store.state.dump().size();
  Lock lock(t.mutex);
  if (t.stores.count(id)) return;
  if (t.stores.size() >= kMaxStores) throw too_many();
  if (t.total_bytes + store.bytes > kMaxTotalBytes) {
    throw ServiceError("failed to load store " + id + ": the loaded stores would hold more than " +
                       std::to_string(kMaxTotalBytes >> 20) + " MiB; unload one first");
  }
  t.total_bytes += store.bytes;
  store.save_denied = t.save_denied.count(id) > 0;
  store.sync_denied = t.sync_denied.count(id) > 0;
  t.stores.emplace(id, std::move(store));
}

// Writes the store's state into the folder unless saving is denied (or, with
// `only_if_changed`, the file holds it already). Returns the version written, 0 for none.
// The path's write lock is taken before the state is read, so one file's writes follow one
// another with ever newer states.
std::uint64_t write_store(StoreTable& t, const std::string& id, const Folder& folder, bool only_if_changed) {
  const fs::path file = folder.path / file_name(id);
  auto write_lock = t.context.shared().writes.lock(file);
  std::string text;
  std::uint64_t version = 0;
  {
    Lock lock(t.mutex);
    auto it = t.stores.find(id);
    if (it == t.stores.end() || it->second.save_denied) return 0;
    if (only_if_changed && it->second.saved >= it->second.version) return 0;
    text = it->second.state.dump();
    version = it->second.version;
  }
  const detail::Fd dir = open_folder(t, folder, true);
  try {
    // Renamed over the entry inside the opened folder: a link there is replaced, not followed.
    detail::write_file_atomically("/proc/self/fd/" + std::to_string(dir.fd) + "/" + file_name(id), text);
  } catch (const std::system_error& e) {
    throw ServiceError("failed to write file at path: " + file.string() + " with error: " + e.code().message());
  }
  return version + 1;  // 0 stays "nothing written"
}

// Writes into the current collection and records what the file holds now.
void save_now(StoreTable& t, const std::string& id, bool only_if_changed = false) {
  Folder folder;
  {
    Lock lock(t.mutex);
    folder = collection(t);
  }
  const std::uint64_t written = write_store(t, id, folder, only_if_changed);
  if (!written) return;
  Lock lock(t.mutex);
  auto it = t.stores.find(id);
  // A store moved to another collection meanwhile is not up to date there.
  if (it != t.stores.end() && collection(t).path == folder.path) {
    it->second.saved = std::max(it->second.saved, written - 1);
    it->second.last_write = t.clock->now();
  }
}

void timer_loop(StoreTable& t);

void start_timer(StoreTable& t) {
  if (!t.timer.joinable()) t.timer = std::thread([&t] { timer_loop(t); });
  t.wake.notify_all();
}

// A save asked for by its strategy (under the lock): true when it is to be written now;
// later saves are left to the timer.
bool save_requested(StoreTable& t, Store& store) {
  const Strategy s = store.strategy.value_or(Strategy{});
  const auto now = t.clock->now();
  if (s.name == "immediate" || s.interval.count() == 0) {
    store.due.reset();
    return true;
  }
  if (s.name == "debounce") {
    store.due = now + s.interval;
  } else if (!store.due) {
    if (!store.last_write || now - *store.last_write >= s.interval) {
      store.last_write = now;
      return true;
    }
    store.due = *store.last_write + s.interval;
  }
  start_timer(t);
  return false;
}

// Saves each store as its strategy says.
void save_by_strategy(StoreTable& t, const std::vector<std::string>& ids) {
  std::vector<std::string> now;
  {
    Lock lock(t.mutex);
    for (const auto& id : ids) {
      auto it = t.stores.find(id);
      if (it != t.stores.end() && save_requested(t, it->second)) now.push_back(id);
    }
  }
  for (const auto& id : now) save_now(t, id);
}

// Due saves and the autosave. A failed timed save leaves the store changed: the next one
// (or the save at the end) tries again.
void timer_loop(StoreTable& t) {
  Lock lock(t.mutex);
  while (!t.stopping) {
    auto next = Clock::time_point::max();
    for (const auto& [_, s] : t.stores)
      if (s.due) next = std::min(next, *s.due);
    if (t.autosave) next = std::min(next, t.next_autosave);
    const auto now = t.clock->now();
    if (next > now) {
      t.clock->wait(t.wake, lock, next);
      continue;
    }
    std::vector<std::pair<std::string, bool>> writes;  // id, only if changed
    for (auto& [id, s] : t.stores) {
      if (s.due && *s.due <= now) {
        s.due.reset();
        writes.emplace_back(id, false);
      }
    }
    if (t.autosave && t.next_autosave <= now) {
      t.next_autosave = now + *t.autosave;
      for (auto& [id, s] : t.stores)
        if (s.saved < s.version) writes.emplace_back(id, true);
    }
    lock.unlock();
    for (const auto& [id, only_if_changed] : writes) {
      try {
        save_now(t, id, only_if_changed);
      } catch (const ServiceError&) {
      }
    }
    lock.lock();
  }
}

// Runs fn(table, args, command) on the blocking pool; fn takes the table's lock itself, for
// memory only.
template <class Fn>
rt::Task<Response> run_blocking(std::string command, Fn fn, Request request, ServiceContext& context) {
  StoreTable& table = detail::store_table(context);
  auto job = [&table, &command, &fn, args = std::move(request.args)]() -> Json {
    return fn(table, args, std::string_view(command));
  };
  co_return Response::json(co_await rt::spawn_blocking(std::move(job)));
}

template <class Fn>
Handler blocking(std::string command, Fn fn) {
  return [command = std::move(command), fn](Request request, ServiceContext& context) {
    return run_blocking(command, fn, std::move(request), context);
  };
}

using Args = const Json&;
using Cmd = std::string_view;

// Drops the store from memory (under the lock).
void forget(StoreTable& t, const std::string& id) {
  auto it = t.stores.find(id);
  if (it == t.stores.end()) return;
  t.total_bytes -= it->second.bytes;
  t.stores.erase(it);
}

// The loaded store (call under the lock, after ensure_loaded).
Store& in_memory(StoreTable& t, const std::string& id) {
  auto it = t.stores.find(id);
  if (it == t.stores.end()) throw ServiceError("store " + id + " was unloaded while the call ran");
  return it->second;
}

Json state_of(StoreTable& t, const std::string& id) {
  ensure_loaded(t, id);
  Lock lock(t.mutex);
  return in_memory(t, id).state;
}

// Options are all checked before any applies: a refused call changes nothing.
void set_options(StoreTable& t, const std::string& id, const Json& options, Cmd cmd) {
  if (!options.is_object()) detail::invalid_arg(cmd, "options", "expected an object");
  std::optional<bool> on_change, on_exit;
  std::optional<Strategy> strategy;
  std::optional<Millis> interval;
  for (const auto& [key, value] : options.items()) {
    if (key == "saveOnChange" || key == "saveOnExit") {
      if (!value.is_boolean()) detail::invalid_arg(cmd, "options", "expected `" + key + "` to be true or false");
      (key == "saveOnChange" ? on_change : on_exit) = value.get<bool>();
    } else if (key == "saveStrategy") {
      strategy = value.is_object() ? checked_strategy(value, cmd, "options") : strategy_named(value, cmd, "options");
    } else if (key == "saveInterval") {
      interval = milliseconds(value, cmd, "options");
    } else {
      detail::invalid_arg(cmd, "options",
                          "unknown option `" + key + "`: expected `saveOnChange`, `saveOnExit`, `saveStrategy` or " +
                              "`saveInterval`");
    }
  }
  ensure_loaded(t, id);
  Lock lock(t.mutex);
  Store& store = in_memory(t, id);
  if (on_change) store.save_on_change = *on_change;
  if (on_exit) store.save_on_exit = *on_exit;
  if (strategy || interval) {
    Strategy s = strategy.value_or(store.strategy.value_or(Strategy{}));
    if (interval) s.interval = *interval;
    store.strategy = s;  // a save already waiting keeps its time
  }
}

// Every loaded store is written into the new folder before the service moves there; when one
// cannot be, what was written there is removed and the old folder stays.
void move_collection(StoreTable& t, const fs::path& path) {
  const Folder target{path, true};
  std::vector<std::string> ids;
  {
    Lock lock(t.mutex);
    for (const auto& [id, s] : t.stores)
      if (!s.save_denied) ids.push_back(id);
  }
  std::map<std::string, std::uint64_t> written;
  try {
    open_folder(t, target, true);
    for (const auto& id : ids)
      if (auto v = write_store(t, id, target, false)) written[id] = v - 1;
  } catch (const ServiceError&) {
    try {
      if (auto dir = open_folder(t, target, false); dir.fd >= 0) {
        for (const auto& [id, _] : written) ::unlinkat(dir.fd, file_name(id).c_str(), 0);
      }
    } catch (const ServiceError&) {
    }
    throw;
  }
  Lock lock(t.mutex);
  t.collection = path;
  for (auto& [id, s] : t.stores) {
    auto it = written.find(id);
    s.saved = it == written.end() ? 0 : it->second;
    s.last_write.reset();
  }
}

}  // namespace

namespace detail {

StoreTable::~StoreTable() {
  {
    Lock lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (timer.joinable()) timer.join();
  // What changed since it was last written is not lost when the service goes.
  std::vector<std::string> ids;
  for (const auto& [id, s] : stores)
    if (s.save_on_exit && s.saved < s.version) ids.push_back(id);
  for (const auto& id : ids) {
    try {
      save_now(*this, id, true);
    } catch (const ServiceError&) {
    }
  }
}

StoreTable& store_table(ServiceContext& context) {
  SharedState& shared = context.shared();
  std::lock_guard lock(shared.stores_mutex);
  if (!shared.stores) shared.stores = std::make_shared<StoreTable>(context);
  return *shared.stores;
}

}  // namespace detail

void register_store(Registry& registry) {
  auto add = [&registry](const std::string& name, auto fn) { registry.add("plugin:store|" + name, blocking(name, fn)); };

  add("load", [](StoreTable& t, Args a, Cmd cmd) { return state_of(t, store_id(a, cmd)); });
  add("get_store_state", [](StoreTable& t, Args a, Cmd cmd) { return state_of(t, store_id(a, cmd)); });
  add("patch", [](StoreTable& t, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    const Json& state = detail::require(a, cmd, "state");
    if (!state.is_object()) detail::invalid_arg(cmd, "state", "expected an object");
    ensure_loaded(t, id);
    bool write = false;
    {
      Lock lock(t.mutex);
      Store& store = in_memory(t, id);
      Json next = store.state;
      for (const auto& [key, value] : state.items()) next[key] = value;
      // Its file must stay readable, and the stores' memory bounded.
      const std::size_t bytes = next.dump().size();
      if (bytes > kMaxStoreFileBytes) {
        throw ServiceError("failed to patch store " + id + ": it would hold more than " +
                           std::to_string(kMaxStoreFileBytes >> 20) + " MiB");
      }
      if (t.total_bytes - store.bytes + bytes > kMaxTotalBytes) {
        throw ServiceError("failed to patch store " + id + ": the loaded stores would hold more than " +
                           std::to_string(kMaxTotalBytes >> 20) + " MiB");
      }
      t.total_bytes = t.total_bytes - store.bytes + bytes;
      store.bytes = bytes;
      store.state = std::move(next);
      ++store.version;
      write = store.save_on_change && save_requested(t, store);
    }
    if (write) save_now(t, id);
    return Json(nullptr);
  });
  add("save", [](StoreTable& t, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    ensure_loaded(t, id);
    save_by_strategy(t, {id});
    return Json(nullptr);
  });
  add("save_now", [](StoreTable& t, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    ensure_loaded(t, id);
    save_now(t, id);
    return Json(nullptr);
  });
  add("save_some", [](StoreTable& t, Args a, Cmd cmd) {
    save_by_strategy(t, store_ids(a, cmd));
    return Json(nullptr);
  });
  add("save_some_now", [](StoreTable& t, Args a, Cmd cmd) {
    for (const auto& id : store_ids(a, cmd)) save_now(t, id);
    return Json(nullptr);
  });
  auto loaded_ids = [](StoreTable& t) {
    std::vector<std::string> ids;
    Lock lock(t.mutex);
    for (const auto& [id, _] : t.stores) ids.push_back(id);
    return ids;
  };
  add("save_all", [loaded_ids](StoreTable& t, Args, Cmd) {
    save_by_strategy(t, loaded_ids(t));
    return Json(nullptr);
  });
  add("save_all_now", [loaded_ids](StoreTable& t, Args, Cmd) {
    for (const auto& id : loaded_ids(t)) save_now(t, id);
    return Json(nullptr);
  });
  add("unload", [](StoreTable& t, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    save_now(t, id);
    Lock lock(t.mutex);
    forget(t, id);
    return Json(nullptr);
  });
  add("destroy", [](StoreTable& t, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    Folder folder;
    {
      Lock lock(t.mutex);
      forget(t, id);
      folder = collection(t);
    }
    const fs::path file = folder.path / file_name(id);
    auto write_lock = t.context.shared().writes.lock(file);
    const detail::Fd dir = open_folder(t, folder, false);
    if (dir.fd >= 0 && ::unlinkat(dir.fd, file_name(id).c_str(), 0) != 0 && errno != ENOENT) {
      throw ServiceError("failed to remove path: " + file.string() + " with error: " + detail::system_error_text(errno));
    }
    return Json(nullptr);
  });
  add("get_store_ids", [loaded_ids](StoreTable& t, Args, Cmd) { return Json(loaded_ids(t)); });
  add("get_store_path", [](StoreTable& t, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    Lock lock(t.mutex);
    return Json((collection(t).path / file_name(id)).string());
  });
  add("get_store_collection_path", [](StoreTable& t, Args, Cmd) {
    Lock lock(t.mutex);
    return Json(collection(t).path.string());
  });
  add("set_store_collection_path", [](StoreTable& t, Args a, Cmd cmd) {
    const std::string text = detail::require_string(a, cmd, "path");
    const fs::path path = fs::path(text).lexically_normal();
    if (!path.is_absolute()) detail::invalid_arg(cmd, "path", "expected an absolute path");
    detail::check_fs_scope(t.context, path);
    move_collection(t, path);
    return Json(nullptr);
  });
  add("set_store_options", [](StoreTable& t, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    set_options(t, id, detail::require(a, cmd, "options"), cmd);
    return Json(nullptr);
  });
  auto flag = [](bool deny, bool sync) {
    return [deny, sync](StoreTable& t, Args a, Cmd cmd) {
      const auto ids = store_ids(a, cmd);
      Lock lock(t.mutex);
      auto& set = sync ? t.sync_denied : t.save_denied;
      std::size_t adding = 0;
      for (const auto& id : ids) adding += deny && !set.count(id);
      if (set.size() + adding > kMaxNamedFlags) {
        detail::invalid_arg(cmd, "ids", "at most " + std::to_string(kMaxNamedFlags) + " store names may be denied");
      }
      for (const auto& id : ids) {
        if (deny) set.insert(id);
        else set.erase(id);
        if (auto it = t.stores.find(id); it != t.stores.end()) (sync ? it->second.sync_denied : it->second.save_denied) = deny;
      }
      return Json(nullptr);
    };
  };
  add("allow_save", flag(false, false));
  add("deny_save", flag(true, false));
  add("allow_sync", flag(false, true));
  add("deny_sync", flag(true, true));
  add("set_autosave", [](StoreTable& t, Args a, Cmd cmd) {
    const Millis interval = milliseconds(detail::require(a, cmd, "interval"), cmd, "interval");
    if (interval.count() == 0) detail::invalid_arg(cmd, "interval", "expected at least 1 millisecond");
    Lock lock(t.mutex);
    t.autosave = interval;
    t.next_autosave = t.clock->now() + interval;
    start_timer(t);
    return Json(nullptr);
  });
  add("clear_autosave", [](StoreTable& t, Args, Cmd) {
    Lock lock(t.mutex);
    t.autosave.reset();
    t.wake.notify_all();
    return Json(nullptr);
  });
  add("get_default_save_strategy", [](StoreTable&, Args, Cmd) { return Strategy{}.json(); });
  add("get_save_strategy", [](StoreTable& t, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    ensure_loaded(t, id);
    Lock lock(t.mutex);
    return in_memory(t, id).strategy.value_or(Strategy{}).json();
  });
  add("set_save_strategy", [](StoreTable& t, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    const Strategy s = checked_strategy(detail::require(a, cmd, "strategy"), cmd, "strategy");
    ensure_loaded(t, id);
    Lock lock(t.mutex);
    Store& store = in_memory(t, id);
    store.strategy = s;  // a save already waiting keeps its time
    return Json(nullptr);
  });
}

}  // namespace harkwell::services

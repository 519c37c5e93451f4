// plugin:store: named key-value stores for pages. Each store is one JSON object kept in
// memory and in the file <collection>/<id>.json, the collection being "stores" in the
// application's data folder unless a page moved it (only within the file scope). A store is
// read from its file on first use and written atomically (a temporary file renamed over it)
// after each patch, on save, and when it is unloaded; a store whose saving was denied is
// never written. The save strategies and the autosave interval are kept and reported; every
// strategy writes at once.
//
// Arguments: `id` (a store name: letters, digits, '.', '_' and '-', not starting with '.'),
// `ids` (a list of them), `state` (an object), `options` (an object), `path`, `strategy`
// ({"strategy": "immediate" | "debounce" | "throttle", "interval": ms}) and `interval` (ms).
#include "platform/desktop/services/internal.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

namespace harkwell::services {
namespace {

namespace fs = std::filesystem;

struct Store {
  Json state = Json::object();
  Json options = Json::object();
  Json strategy;  // null: the default
  bool save_denied = false;
  bool sync_denied = false;
};

}  // namespace

namespace detail {

struct StoreTable {
  std::mutex mutex;
  std::optional<fs::path> collection;  // set by a page; else <AppData>/stores
  std::map<std::string, Store> stores;
  std::set<std::string> save_denied, sync_denied;  // also for stores not loaded yet
  std::optional<std::uint64_t> autosave_ms;
};

}  // namespace detail

namespace {

using detail::StoreTable;

constexpr std::size_t kMaxIdLength = 128;

std::string read_file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ServiceError("failed to read file at path: " + file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Json default_strategy() { return Json{{"strategy", "immediate"}, {"interval", 0}}; }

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

fs::path collection(StoreTable& table, ServiceContext& context) {
  if (table.collection) return *table.collection;
  auto data = context.dirs.get(BaseDirectory::AppData);
  if (!data) throw ServiceError("unknown path: the application's data folder is not defined on this system");
  return *data / "stores";
}

fs::path store_file(StoreTable& table, ServiceContext& context, const std::string& id) {
  return collection(table, context) / (id + ".json");
}

// The store, read from its file the first time (a missing file is an empty store).
Store& loaded(StoreTable& table, ServiceContext& context, const std::string& id) {
  if (auto it = table.stores.find(id); it != table.stores.end()) return it->second;
  Store store;
  const fs::path file = store_file(table, context, id);
  std::error_code ec;
  if (fs::exists(file, ec)) {
    const std::string text = read_file_text(file);
    Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
      throw ServiceError("failed to load store " + id + ": " + file.string() + " does not hold a JSON object");
    }
    store.state = std::move(doc);
  }
  store.save_denied = table.save_denied.count(id) > 0;
  store.sync_denied = table.sync_denied.count(id) > 0;
  return table.stores.emplace(id, std::move(store)).first->second;
}

void save(StoreTable& table, ServiceContext& context, const std::string& id) {
  auto it = table.stores.find(id);
  if (it == table.stores.end() || it->second.save_denied) return;
  const fs::path file = store_file(table, context, id);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) {
    throw ServiceError("failed to create directory at path: " + file.parent_path().string() +
                       " with error: " + ec.message());
  }
  try {
    detail::write_file_atomically(file, it->second.state.dump());
  } catch (const std::system_error& e) {
    throw ServiceError("failed to write file at path: " + file.string() + " with error: " + e.code().message());
  }
}

Json strategy_of(const Store& store) { return store.strategy.is_null() ? default_strategy() : store.strategy; }

Json checked_strategy(const Json& args, std::string_view command) {
  const Json& value = detail::require(args, command, "strategy");
  if (!value.is_object() || !value.contains("strategy") || !value["strategy"].is_string()) {
    detail::invalid_arg(command, "strategy", "expected an object with `strategy` and `interval`");
  }
  const std::string name = value["strategy"];
  if (name != "immediate" && name != "debounce" && name != "throttle") {
    detail::invalid_arg(command, "strategy", "expected \"immediate\", \"debounce\" or \"throttle\"");
  }
  const Json interval = value.value("interval", Json(0));
  if (!interval.is_number_integer() || interval.get<std::int64_t>() < 0) {
    detail::invalid_arg(command, "strategy", "expected a non-negative `interval` in milliseconds");
  }
  return Json{{"strategy", name}, {"interval", interval}};
}

// Runs fn(table, context, args, command) on the blocking pool under the table's lock. The
// coroutine owns copies of everything, so the handler may go away while a call runs.
template <class Fn>
rt::Task<Response> run_locked(std::string command, Fn fn, Request request, ServiceContext& context) {
  StoreTable& table = detail::store_table(context);
  auto job = [&table, &context, &command, &fn, args = std::move(request.args)]() -> Json {
    std::lock_guard lock(table.mutex);
    return fn(table, context, args, std::string_view(command));
  };
  co_return Response::json(co_await rt::spawn_blocking(std::move(job)));
}

template <class Fn>
Handler locked(std::string command, Fn fn) {
  return [command = std::move(command), fn](Request request, ServiceContext& context) {
    return run_locked(command, fn, std::move(request), context);
  };
}

using Args = const Json&;
using Cmd = std::string_view;

}  // namespace

namespace detail {

StoreTable& store_table(ServiceContext& context) {
  SharedState& shared = context.shared();
  std::lock_guard lock(shared.stores_mutex);
  if (!shared.stores) shared.stores = std::make_shared<StoreTable>();
  return *shared.stores;
}

}  // namespace detail

void register_store(Registry& registry) {
  auto add = [&registry](const std::string& name, auto fn) { registry.add("plugin:store|" + name, locked(name, fn)); };

  add("load", [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) { return loaded(t, c, store_id(a, cmd)).state; });
  add("get_store_state",
      [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) { return loaded(t, c, store_id(a, cmd)).state; });
  add("patch", [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    const Json& state = detail::require(a, cmd, "state");
    if (!state.is_object()) detail::invalid_arg(cmd, "state", "expected an object");
    Store& store = loaded(t, c, id);
    for (const auto& [key, value] : state.items()) store.state[key] = value;
    save(t, c, id);
    return Json(nullptr);
  });
  for (const char* name : {"save", "save_now"}) {
    add(name, [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) {
      const std::string id = store_id(a, cmd);
      loaded(t, c, id);
      save(t, c, id);
      return Json(nullptr);
    });
  }
  for (const char* name : {"save_some", "save_some_now"}) {
    add(name, [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) {
      for (const auto& id : store_ids(a, cmd)) save(t, c, id);
      return Json(nullptr);
    });
  }
  for (const char* name : {"save_all", "save_all_now"}) {
    add(name, [](StoreTable& t, ServiceContext& c, Args, Cmd) {
      for (const auto& [id, _] : t.stores) save(t, c, id);
      return Json(nullptr);
    });
  }
  add("unload", [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    save(t, c, id);
    t.stores.erase(id);
    return Json(nullptr);
  });
  add("destroy", [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    t.stores.erase(id);
    const fs::path file = store_file(t, c, id);
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw ServiceError("failed to remove path: " + file.string() + " with error: " + ec.message());
    return Json(nullptr);
  });
  add("get_store_ids", [](StoreTable& t, ServiceContext&, Args, Cmd) {
    Json ids = Json::array();
    for (const auto& [id, _] : t.stores) ids.push_back(id);
    return ids;
  });
  add("get_store_path", [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) {
    return Json(store_file(t, c, store_id(a, cmd)).string());
  });
  add("get_store_collection_path",
      [](StoreTable& t, ServiceContext& c, Args, Cmd) { return Json(collection(t, c).string()); });
  add("set_store_collection_path", [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) {
    const std::string text = detail::require_string(a, cmd, "path");
    const fs::path path = fs::path(text).lexically_normal();
    if (!path.is_absolute()) detail::invalid_arg(cmd, "path", "expected an absolute path");
    detail::check_fs_scope(c, path);
    // The loaded stores go along: they are written to the new folder at once.
    t.collection = path;
    for (const auto& [id, _] : t.stores) save(t, c, id);
    return Json(nullptr);
  });
  add("set_store_options", [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) {
    const std::string id = store_id(a, cmd);
    const Json& options = detail::require(a, cmd, "options");
    if (!options.is_object()) detail::invalid_arg(cmd, "options", "expected an object");
    Store& store = loaded(t, c, id);
    store.options = options;
    return Json(nullptr);
  });
  auto flag = [](bool deny, bool sync) {
    return [deny, sync](StoreTable& t, ServiceContext&, Args a, Cmd cmd) {
      for (const auto& id : store_ids(a, cmd)) {
        auto& set = sync ? t.sync_denied : t.save_denied;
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
  add("set_autosave", [](StoreTable& t, ServiceContext&, Args a, Cmd cmd) {
    const Json& interval = detail::require(a, cmd, "interval");
    if (!interval.is_number_integer() || interval.get<std::int64_t>() < 0) {
      detail::invalid_arg(cmd, "interval", "expected milliseconds (a whole number)");
    }
    t.autosave_ms = interval.get<std::uint64_t>();
    return Json(nullptr);
  });
  add("clear_autosave", [](StoreTable& t, ServiceContext&, Args, Cmd) {
    t.autosave_ms.reset();
    return Json(nullptr);
  });
  add("get_default_save_strategy", [](StoreTable&, ServiceContext&, Args, Cmd) { return default_strategy(); });
  add("get_save_strategy", [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) {
    return strategy_of(loaded(t, c, store_id(a, cmd)));
  });
  add("set_save_strategy", [](StoreTable& t, ServiceContext& c, Args a, Cmd cmd) {
    Store& store = loaded(t, c, store_id(a, cmd));
    store.strategy = checked_strategy(a, cmd);
    return Json(nullptr);
  });
}

}  // namespace harkwell::services

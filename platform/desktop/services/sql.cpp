// plugin:sql: SQLite databases in the application's configuration folder. Statements are
// the page's own text; values are always bound, never spliced into it.
#include "platform/desktop/services/internal.h"

#include <sqlite3.h>

#include <charconv>

namespace harkwell::services {

namespace fs = std::filesystem;
using detail::invalid_arg;
using detail::SqlDatabase;

namespace detail {
// The last shared_ptr holder gets here, which may be a call still finishing after close took the
// entry out of the pool. handle stays null when SQLite could not allocate a connection, so it is
// tested first.
SqlDatabase::~SqlDatabase() {
  if (handle) sqlite3_close_v2(handle);
}
}  // namespace detail

namespace {

constexpr std::string_view kScheme = "sqlite:";

// Must run before another SQLite call on db, because both the code and the message describe the
// connection's latest failure. The code is the extended one: a broken UNIQUE constraint reads 2067
// rather than the general 19.
[[noreturn]] void database_error(sqlite3* db) {
  throw ServiceError("error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " +
                     sqlite3_errmsg(db));
}

// "sqlite:notes.db" -> <config>/notes.db. The name stays inside the configuration folder.
fs::path database_path(ServiceContext& context, const std::string& db) {
  if (db.rfind(kScheme, 0) != 0) throw ServiceError("unsupported database " + db + ": only sqlite: is offered");
  // What follows the scheme is treated as a file name and nothing else: "sqlite::memory:" becomes
  // a file called ":memory:" in the configuration folder, not a database in memory.
  const fs::path name(db.substr(kScheme.size()));
  bool climbs = false;
  // Refuses a ".." part anywhere, so "sqlite:a/../b.db" fails even though it would end up inside.
  // "sqlite:sub/notes.db" passes, and load creates the folder.
  for (const auto& part : name) climbs = climbs || part == "..";
  // Joining an absolute name with / would discard the configuration folder. A NUL would cut the
  // path short at c_str(), so the file opened would differ from the name checked here.
  if (name.empty() || name.is_absolute() || climbs || db.find('\0') != std::string::npos) {
    throw ServiceError("invalid database name " + db + ": expected a file name inside the configuration folder");
  }
  auto config = context.dirs.get(BaseDirectory::AppConfig);
  if (!config) throw ServiceError("unknown path: the configuration folder is not defined on this system");
  return (*config / name).lexically_normal();
}

// A page's statements reach only the database it loaded: no other file may be attached,
// written by VACUUM INTO or loaded as an extension. A plain VACUUM attaches a temporary
// database with an empty name, which stays allowed.
int authorize(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  switch (action) {
    case SQLITE_ATTACH:
      // For ATTACH the first argument is the file name; a null one is refused along with every
      // non-empty one.
      return arg1 && arg1[0] == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      // For a function call the name comes in the second argument. SQL function names ignore case,
      // hence the comparison that does too.
      return arg2 && sqlite3_stricmp(arg2, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

// Called every few thousand steps of a running statement: non-zero ends it ("interrupted").
int progress(void* database) { return static_cast<SqlDatabase*>(database)->stop.load() ? 1 : 0; }

// A smaller number ends a stopped statement sooner but calls back more often during every long
// one.
constexpr int kProgressSteps = 4096;

// Runs before the connection enters the pool, so no page statement is prepared without these
// limits. Defensive mode blocks SQL that could damage the database file itself, and the untrusted
// schema setting keeps views and triggers stored in the file from calling functions not marked
// harmless.
void confine(sqlite3* db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_set_authorizer(db, authorize, nullptr);
}

// Returns a shared owner rather than a reference: close may erase the entry while the caller's
// statement runs, and this copy keeps the connection open until that work is done. The key is the
// page's full text, scheme included.
std::shared_ptr<SqlDatabase> loaded(ServiceContext& context, const std::string& db) {
  auto& pool = context.shared().sql;
  std::lock_guard lock(pool.mutex);
  auto it = pool.databases.find(db);
  if (it == pool.databases.end()) throw ServiceError("database " + db + " not loaded");
  return it->second;
}

// Which value a parameter takes: "$3", "?3", ":3" and "@3" the third; "?" and other
// names their position among the statement's parameters.
std::size_t value_index(sqlite3_stmt* stmt, int i) {
  const char* name = sqlite3_bind_parameter_name(stmt, i);
  // A plain "?" has a null name. The second test makes sure there is something after the prefix
  // character to parse.
  if (name && name[0] && name[1]) {
    const char* begin = name + 1;
    const char* end = name + std::char_traits<char>::length(name);
    std::size_t n = 0;
    auto [ptr, ec] = std::from_chars(begin, end, n);
    // The whole rest must be a number above zero. "$3" gives 3 and so index 2, even when it is the
    // statement's only parameter; "$3x", "$0" and "$name" fall through to their position.
    if (ec == std::errc() && ptr == end && n > 0) return n - 1;
  }
  return static_cast<std::size_t>(i - 1);
}

void bind_values(sqlite3* db, sqlite3_stmt* stmt, const Json& values) {
  // This is the highest parameter index, not the number of places used: "?3" alone counts 3, so
  // three values must be given. Values beyond those needed are ignored.
  const int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    const std::size_t index = value_index(stmt, i);
    if (index >= values.size()) {
      const char* name = sqlite3_bind_parameter_name(stmt, i);
      throw ServiceError("no value given for parameter " + (name ? std::string(name) : "?" + std::to_string(i)) +
                         " (" + std::to_string(values.size()) + " values given)");
    }
    const Json& v = values[index];
    int rc;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (v.is_boolean()) {
      rc = sqlite3_bind_int64(stmt, i, v.get<bool>() ? 1 : 0);
    } else if (v.is_number_integer() &&
               (!v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))) {
      // Unsigned values above INT64_MAX do not fit SQLite's integer and go to the next branch:
      // 9223372036854775808 is bound as a double, with a double's precision.
      rc = sqlite3_bind_int64(stmt, i, v.get<std::int64_t>());
    } else if (v.is_number()) {
      rc = sqlite3_bind_double(stmt, i, v.get<double>());
    } else if (v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      // Lists and objects are stored as their JSON text.
      const std::string s = v.dump();
      // SQLITE_TRANSIENT makes SQLite copy the text now; s is gone at the end of this block,
      // before the statement is stepped.
      rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) database_error(db);
  }
}

Json column_value(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, col);
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, col);
    case SQLITE_TEXT: {
      // The text is fetched before its length, so that the byte count is that of the UTF-8 form.
      // Using the count also keeps text that contains a NUL whole.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
    }
    case SQLITE_BLOB: {
      // An empty blob may give a null pointer; n is then 0 and the result is an empty list. A list
      // of bytes sent back as a value is bound as JSON text, not as a blob.
      const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      Json bytes = Json::array();
      for (int k = 0; k < n; ++k) bytes.push_back(data[k]);
      return bytes;
    }
    default:
      return nullptr;
  }
}

struct Outcome {
  std::int64_t rows_affected = 0;
  std::int64_t last_insert_id = 0;
  Json rows = Json::array();
};

// The statements of one call, known to page_gone and close while they run.
class Running {
 public:
  // Built while run holds database.mutex, so the single running_page belongs to one call at a
  // time. Copying closed into stop clears an old interruption but stops a call that was waiting
  // when the database was closed.
  Running(SqlDatabase& database, const std::string& page) : database_(database) {
    std::lock_guard lock(database_.running_mutex);
    database_.running_page = page;
    database_.stop = database_.closed.load();
  }
  // Clearing stop keeps an interruption meant for this call from ending the next one. closed is
  // left alone, so a closed database stays closed.
  ~Running() {
    std::lock_guard lock(database_.running_mutex);
    database_.running_page.reset();
    database_.stop = false;
  }

 private:
  SqlDatabase& database_;
};

// Runs every statement of the text in turn, each with the same value list.
Outcome run(SqlDatabase& database, const std::string& query, const Json& values, bool collect,
            const std::string& page) {
  // One call at a time per connection: the change counter and last insert id belong to the
  // connection, and another call in between would mix into them. Declared before running, this
  // lock is released after running has cleared its state.
  std::lock_guard lock(database.mutex);
  Running running(database, page);
  sqlite3* db = database.handle;
  Outcome out;
  const char* rest = query.c_str();
  const char* const end = rest + query.size();
  while (rest < end) {
    // Short statements may finish before the progress callback is ever called, so a text of many
    // such statements is also stopped here, between two of them.
    if (database.stop) throw ServiceError("error returned from database: (code: 9) interrupted");
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // Each statement is prepared only after the previous one has run, so "CREATE TABLE t(x);
    // INSERT INTO t VALUES(1)" works. No transaction is opened around the text: when a later
    // statement fails, what earlier ones committed remains.
    if (sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &stmt, &tail) != SQLITE_OK) database_error(db);
    // SQLite reads no further than a NUL: what follows it is never run (and never loops).
    if (!stmt && (!tail || tail <= rest)) break;
    rest = tail;
    if (!stmt) continue;  // white space or a comment
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    bind_values(db, stmt, values);
    const int columns = sqlite3_column_count(stmt);
    const auto changes_before = sqlite3_total_changes64(db);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Rows nobody wants are still stepped through, since the statement must reach SQLITE_DONE to
      // complete.
      if (!collect) continue;
      Json row = Json::object();
      // Rows are keyed by column name, so of two columns with the same name the later one's value
      // remains; an alias keeps both.
      for (int c = 0; c < columns; ++c) row[sqlite3_column_name(stmt, c)] = column_value(stmt, c);
      out.rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) database_error(db);
    // sqlite3_changes() would repeat the last insert's count after a CREATE or a DROP.
    out.rows_affected += sqlite3_total_changes64(db) - changes_before;
  }
  // Belongs to the connection, not to this text: a call that inserts nothing reports the id of an
  // earlier insert, or 0 if there was none.
  out.last_insert_id = sqlite3_last_insert_rowid(db);
  return out;
}

Json values_arg(const Json& args, std::string_view command) {
  // The presence test must come before the lookup, as reading a missing key of a const JSON object
  // is not allowed. Missing and null both mean no values.
  if (!args.is_object() || !args.contains("values") || args["values"].is_null()) return Json::array();
  if (!args["values"].is_array()) invalid_arg(command, "values", "expected a list of values");
  return args["values"];
}

rt::Task<Response> load(Request request, ServiceContext& context) {
  const auto db = detail::require_string(request.args, "load", "db");
  const fs::path path = database_path(context, db);
  auto open = [&context, db, path] {
    auto& pool = context.shared().sql;
    // Held through the whole opening, so two loads of the same name cannot both open it: the
    // second waits, finds the entry and succeeds without doing anything. That test precedes the
    // limit, so a loaded database can be loaded again when the pool is full.
    std::lock_guard lock(pool.mutex);
    if (pool.databases.count(db)) return;
    if (pool.databases.size() >= detail::kMaxOpenDatabases) {
      throw ServiceError("too many databases loaded (" + std::to_string(detail::kMaxOpenDatabases) +
                         "): close one before loading " + db);
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      throw ServiceError("failed to create directory at path: " + path.parent_path().string() +
                         " with error: " + ec.message());
    }
    auto database = std::make_shared<SqlDatabase>();
    const int rc = sqlite3_open_v2(path.c_str(), &database->handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                                                       SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
    if (rc != SQLITE_OK) {
      // A failed open usually still leaves a handle with the better message; throwing drops
      // database, whose destructor closes it.
      const std::string why = database->handle ? sqlite3_errmsg(database->handle) : sqlite3_errstr(rc);
      throw ServiceError("error returned from database: (code: " + std::to_string(rc) + ") " + why);
    }
    confine(database->handle);
    // The raw pointer stays valid because the object itself does not move when its shared_ptr goes
    // into the pool, and its destructor closes the connection that holds the pointer.
    sqlite3_progress_handler(database->handle, kProgressSteps, progress, database.get());
    // Waits up to five seconds for a lock held by another connection before a statement fails as
    // busy.
    sqlite3_busy_timeout(database->handle, 5000);
    sqlite3_extended_result_codes(database->handle, 1);
    pool.databases.emplace(db, std::move(database));
  };
  co_await rt::spawn_blocking(std::move(open));
  co_return Response::json(db);
}

rt::Task<Response> execute(Request request, ServiceContext& context) {
  auto database = loaded(context, detail::require_string(request.args, "execute", "db"));
  auto query = detail::require_string(request.args, "execute", "query");
  auto values = values_arg(request.args, "execute");
  // The work owns everything it uses, database included, so a close during the statement cannot
  // take the connection from under it.
  auto work = [database, query = std::move(query), values = std::move(values), page = request.page] {
    return run(*database, query, values, false, page);
  };
  const Outcome out = co_await rt::spawn_blocking(std::move(work));
  // The answer is a pair: two rows inserted into a new, empty table with automatic ids give [2,
  // 2].
  co_return Response::json(Json::array({out.rows_affected, out.last_insert_id}));
}

rt::Task<Response> select(Request request, ServiceContext& context) {
  auto database = loaded(context, detail::require_string(request.args, "select", "db"));
  auto query = detail::require_string(request.args, "select", "query");
  auto values = values_arg(request.args, "select");
  auto work = [database, query = std::move(query), values = std::move(values), page = request.page] {
    return run(*database, query, values, true, page).rows;
  };
  co_return Response::json(co_await rt::spawn_blocking(std::move(work)));
}

rt::Task<Response> close(Request request, ServiceContext& context) {
  auto db = detail::optional_string(request.args, "close", "db");
  auto& pool = context.shared().sql;
  std::vector<std::shared_ptr<SqlDatabase>> closing;  // closed outside the lock, after running statements
  {
    std::lock_guard lock(pool.mutex);
    // Without a name every loaded database is closed, and having none loaded is no error; a name
    // that is not loaded is one.
    if (db) {
      auto it = pool.databases.find(*db);
      if (it == pool.databases.end()) throw ServiceError("database " + *db + " not loaded");
      closing.push_back(std::move(it->second));
      pool.databases.erase(it);
    } else {
      for (auto& [_, d] : pool.databases) closing.push_back(std::move(d));
      pool.databases.clear();
    }
  }
  // A statement still running on a closed database ends now; the last holder closes it.
  for (auto& d : closing) {
    // closed lasts while stop is reset after each call, so a call that already holds the database
    // but has not begun is refused when its turn comes.
    d->closed = true;
    d->stop = true;
  }
  // Dropping the references here puts a possible file close on a blocking thread. If a statement
  // still holds the database, this returns without waiting for it.
  auto release = [closing = std::move(closing)]() mutable { closing.clear(); };
  co_await rt::spawn_blocking(std::move(release));
  co_return Response::json(true);
}

}  // namespace

void page_gone(ServiceContext& context, const std::string& page) {
  // Calls without a page record an empty name, which an empty argument would match and interrupt.
  if (page.empty()) return;
  auto& pool = context.shared().sql;
  std::lock_guard lock(pool.mutex);
  for (auto& [_, database] : pool.databases) {
    // Comparing and stopping under this lock keeps the stop from hitting a call that took over in
    // between. database.mutex is not taken, because the running statement holds it until it ends.
    std::lock_guard running(database->running_mutex);
    if (database->running_page == page) database->stop = true;
  }
}

void register_sql(Registry& registry) {
  registry.add("plugin:sql|load", load);
  registry.add("plugin:sql|execute", execute);
  registry.add("plugin:sql|select", select);
  registry.add("plugin:sql|close", close);
}

}  // namespace harkwell::services

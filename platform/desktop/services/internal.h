// Helpers shared by the services of this folder (not part of the public header).
#pragma once

#include "platform/desktop/services/services.h"
#include "platform/io/fd.h"
#include "platform/json/nesting.h"
#include "platform/text/percent.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

struct sqlite3;

namespace harkwell::services::detail {

// Argument errors in the dispatcher's form: "invalid args `key` for command `name`: why".
[[noreturn]] void invalid_arg(std::string_view command, std::string_view key, std::string_view why);
const Json& require(const Json& args, std::string_view command, std::string_view key);
std::string require_string(const Json& args, std::string_view command, std::string_view key);
std::optional<std::string> optional_string(const Json& args, std::string_view command, std::string_view key);
// The object under key, or an empty object when it is absent or null.
const Json& optional_object(const Json& args, std::string_view command, std::string_view key);
// A byte body given as a text or as a list of byte values.
std::string bytes_from_json(const Json& value, std::string_view command, std::string_view key);

using harkwell::text::percent_decode;

// A page's path made absolute: used as it is when absolute, else put under base_dir (a
// BaseDirectory number or name); "." and ".." resolved lexically; NUL characters and more
// than kMaxPathComponents components refused.
std::filesystem::path resolve_path(ServiceContext& context, std::string_view command, const std::string& path,
                                   const Json& base_dir);
// Throws "forbidden path: <path>" unless the fs scope admits the path.
void check_fs_scope(ServiceContext& context, const std::filesystem::path& path);

std::string system_error_text(int error_number);

using harkwell::io::Fd;

// The real path of an open descriptor, as the kernel reports it.
std::filesystem::path real_path_of(int fd);

// An entry reached through its open folder: operations on it use dir and name (or at(),
// a path through the open folder), so a link swapped into the path later changes nothing.
struct PinnedEntry {
  Fd dir;
  std::string name;          // "." for the root folder itself
  std::filesystem::path real;  // the folder's real path and the name: what the scope admitted
  std::string at() const;
};

// Opens the folder that holds path and checks its real path with the entry's name against
// the fs scope ("forbidden path: <path>" otherwise). The entry itself is not followed.
PinnedEntry pin_entry(ServiceContext& context, const std::filesystem::path& path);

// Opens path as open(2) would with flags and mode, following links one at a time, each
// hop's folder checked as pin_entry checks it, and the opened descriptor checked again.
// O_TRUNC is applied only after the checks. Throws std::system_error or ServiceError.
Fd open_in_scope(ServiceContext& context, const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Runs before every checked open (tests swap entries there, as a racing page would).
extern std::function<void(const std::filesystem::path&)> before_open_for_tests;

// Serialises writes to one path; writes to other paths never wait for it (a download
// holds its file's lock for as long as it runs).
class WriteLocks {
 public:
  class Guard {
   public:
    Guard(WriteLocks& owner, std::string key, std::shared_ptr<std::mutex> mutex);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    WriteLocks& owner_;
    std::string key_;
    std::shared_ptr<std::mutex> mutex_;
  };
  // Blocks until no other write to the path runs (call on the blocking pool).
  Guard lock(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

struct SqlDatabase {
  sqlite3* handle = nullptr;
  std::mutex mutex;  // one statement at a time per connection
  // What runs now, so a closing call or the end of its page can stop it: the progress
  // handler ends a statement once `stop` is set.
  std::mutex running_mutex;
  std::optional<std::string> running_page;
  std::atomic<bool> stop{false};
  std::atomic<bool> closed{false};
  ~SqlDatabase();
};

// Each connection holds descriptors: a page may not open them without bound.
inline constexpr std::size_t kMaxOpenDatabases = 32;

struct SqlPool {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SqlDatabase>> databases;  // by the name the page loaded
};

struct HttpRequest;  // http.cpp
// Requests a page builds and never sends, or never reads, are bounded: an unsent one is
// dropped after unsent_lifetime, and past kMaxHttpRequests a new one is refused.
inline constexpr std::size_t kMaxHttpRequests = 256;
struct HttpTable {
  std::mutex mutex;
  std::chrono::steady_clock::duration unsent_lifetime = std::chrono::seconds(30);
  std::uint32_t next_id = 1;
  std::map<std::uint32_t, std::shared_ptr<HttpRequest>> requests;
};

struct StoreTable;  // store.cpp
StoreTable& store_table(ServiceContext& context);

struct SharedState {
  WriteLocks writes;
  SqlPool sql;
  HttpTable http;
  std::mutex stores_mutex;
  std::shared_ptr<StoreTable> stores;  // made on first use
};

// Replaces the file's content atomically: a temporary file beside it, then a rename. The
// new file keeps the old one's permission bits. Throws std::system_error.
void write_file_atomically(const std::filesystem::path& path, std::string_view data);

}  // namespace harkwell::services::detail

// Framework services that pages reach as "plugin:<service>|<command>" and that need no
// window: paths, files, SQL, HTTP, downloads, OS and app information, autostart, the
// opener, notifications and the deep link. Each command is a plain coroutine over JSON
// arguments; the transports (desktop and devhost) adapt the registry into their router.
#pragma once

#include "platform/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::services {

using Json = nlohmann::json;

// A failed command; what() is exactly the text the page's call rejects with.
struct ServiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Deeper paths are refused, by these services and by the application's commands: every
// check and folder walk grows with the depth.
inline constexpr std::size_t kMaxPathComponents = 256;

// The framework's numbering of base folders, as pages send it (a number or its name).
enum class BaseDirectory {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
};

// Reads a base folder from a page's argument: its number or its name ("AppLocalData").
std::optional<BaseDirectory> parse_base_directory(const Json& value);
std::string_view base_directory_name(BaseDirectory dir);

// The folders behind each BaseDirectory; a folder the system does not define is absent.
class BaseDirs {
 public:
  // XDG folders from the environment (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
  // XDG_RUNTIME_DIR, XDG_BIN_HOME, user-dirs.dirs, HOME, TMPDIR). The application's own
  // folders: config and data under the configuration home, local data under the data
  // home, cache under the cache home, each named after the identifier.
  static BaseDirs from_environment(const std::string& identifier, const std::filesystem::path& resource_dir);

  std::optional<std::filesystem::path> get(BaseDirectory dir) const;
  void set(BaseDirectory dir, std::filesystem::path path) { dirs_[dir] = std::move(path); }

 private:
  std::map<BaseDirectory, std::filesystem::path> dirs_;
};

struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

// Sends one message to a page's channel (any thread, in order).
using ChannelSink = std::function<void(const Json& message)>;

// Runs a program (argv[0] looked up in PATH) with the argument vector, never a shell, and
// waits for it; throws ServiceError when it cannot be started or fails.
using Launcher = std::function<void(const std::vector<std::string>& argv)>;
void launch_program(const std::vector<std::string>& argv);

// Sets an environment variable for this process and the engine's processes it starts (media,
// rendering), unless it is set already (the person's own choice stays); returns whether it was
// set here. Variables set this way are left out of the environment of launched programs: the
// browser or file manager that a link opens gets the person's environment, not ours.
bool set_engine_variable(const std::string& name, const std::string& value);

namespace detail {
struct SharedState;
}

// The time of the store's timed saves: the system's steady clock, or one a test moves by hand.
class ServiceClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~ServiceClock() = default;
  virtual time_point now() = 0;
  // Waits under `lock` until `wake` is notified or `until` (time_point::max(): no time) has
  // come; may return earlier, the caller looks again.
  virtual void wait(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, time_point until) = 0;
};

// What the services need from the application. The scope checks come from the capability
// table; a check left empty refuses everything.
struct ServiceContext {
  AppInfo app;
  BaseDirs dirs;
  std::filesystem::path executable;  // registered for autostart
  // Receives absolute paths, "." and ".." already resolved.
  std::function<bool(const std::filesystem::path&)> fs_scope;
  // Also given the scope keys that the access check attached to the call (its grants).
  std::function<bool(std::string_view url, const std::vector<std::uint64_t>& scope_keys)> http_scope;
  // The URLs plugin:upload|download may fetch, redirects' targets included.
  std::function<bool(std::string_view url)> download_scope;
  std::function<bool(std::string_view url)> opener_scope;
  std::function<std::optional<std::string>()> deep_link_current;
  Launcher launcher = launch_program;
  // How long a shown notification's click is waited for; some servers never say "closed".
  std::chrono::milliseconds notification_click_window = std::chrono::hours(1);
  std::shared_ptr<ServiceClock> clock;  // null: the system's

  ServiceContext();
  ~ServiceContext();
  ServiceContext(const ServiceContext&) = delete;
  ServiceContext& operator=(const ServiceContext&) = delete;

  detail::SharedState& shared() { return *shared_; }

 private:
  std::unique_ptr<detail::SharedState> shared_;
};

struct Request {
  Json args = Json::object();                  // the argument object
  std::optional<std::string> body;             // a raw byte body instead (write_text_file)
  std::map<std::string, std::string> headers;  // names in lower case (path, options)
  std::vector<std::uint64_t> scope_keys;       // from the access check, for the HTTP scope
  std::string page;                            // the page load the call came from (may be empty)
  // Turns a channel argument into its sink; nullopt when the value names no channel.
  std::function<std::optional<ChannelSink>(const Json& value)> channel;
};

struct Response {
  Json value;                        // the JSON answer
  std::optional<std::string> bytes;  // or raw bytes (read_text_file, fetch_read_body)

  static Response json(Json v) { return Response{std::move(v), std::nullopt}; }
  static Response raw(std::string b) { return Response{nullptr, std::move(b)}; }
};

using Handler = std::function<rt::Task<Response>(Request request, ServiceContext& context)>;

// Commands by their full key, "plugin:<service>|<command>".
class Registry {
 public:
  void add(std::string key, Handler handler);
  const Handler* find(std::string_view key) const;
  std::vector<std::string> keys() const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// Shows a desktop notification with no action, as "plugin:notification|notify" shows a page's:
// every notification of this process goes through the one notification library. Waits for the
// session's notification server (keep it off the main thread); throws ServiceError when not shown.
void show_notification(const std::string& app, const std::string& title, const std::string& body);

// Adds every command of every service in this folder.
void register_services(Registry& registry);

// The page load is gone (reload, crash, window closed): work it started that could run on
// without end (an SQL statement) is interrupted. Any thread.
void page_gone(ServiceContext& context, const std::string& page);

// Per-service registration (register_services calls them all).
void register_path(Registry& registry);
void register_fs(Registry& registry);
void register_sql(Registry& registry);
void register_http(Registry& registry);
void register_download(Registry& registry);
void register_os(Registry& registry);
void register_app(Registry& registry);
void register_autostart(Registry& registry);
void register_opener(Registry& registry);
void register_notification(Registry& registry);
void register_deep_link(Registry& registry);
void register_store(Registry& registry);

}  // namespace harkwell::services

// Small services about the system and the application: plugin:os, plugin:app,
// plugin:autostart, plugin:opener, plugin:notification and plugin:deep-link.
#include "platform/desktop/services/internal.h"

#include <libnotify/notify.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace harkwell::services {

namespace fs = std::filesystem;
using detail::invalid_arg;

namespace {

// ---- os --------------------------------------------------------------------------------

std::string machine() {
  struct utsname u;
  if (::uname(&u) != 0) return "unknown";
  const std::string m = u.machine;
  if (m == "i386" || m == "i586" || m == "i686") return "x86";
  if (m.rfind("armv", 0) == 0) return "arm";
  return m;  // x86_64, aarch64, riscv64, ...
}

std::string os_version() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) == 0) {
      std::string v = line.substr(11);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      if (!v.empty()) return v;
    }
  }
  struct utsname u;
  return ::uname(&u) == 0 ? std::string(u.release) : std::string("unknown");
}

// "en_US.UTF-8" -> "en-US"; null for the C locale.
Json locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string s = v;
    s = s.substr(0, s.find_first_of(".@"));
    if (s.empty() || s == "C" || s == "POSIX") return nullptr;
    for (char& c : s) {
      if (c == '_') c = '-';
    }
    return s;
  }
  return nullptr;
}

rt::Task<Response> answer(Json value) { co_return Response::json(std::move(value)); }

// A command with a fixed answer. The coroutine owns its copy of the value, so the handler
// may go away while a call is still running.
Handler constant(Json value) {
  return [value](Request, ServiceContext&) { return answer(value); };
}

// ---- autostart -------------------------------------------------------------------------

fs::path autostart_file(ServiceContext& context) {
  auto config = context.dirs.get(BaseDirectory::Config);
  if (!config) throw ServiceError("unknown path: the configuration folder is not defined on this system");
  std::string name = context.app.name.empty() ? context.app.identifier : context.app.name;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return *config / "autostart" / (name + ".desktop");
}

// The program as one Exec argument: quoted where a desktop entry needs it, then escaped
// as the entry's string value (backslashes doubled, '%' doubled).
std::string desktop_exec_argument(const std::string& program) {
  static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
  std::string arg = program;
  if (program.find_first_of(reserved) != std::string::npos) {
    arg = "\"";
    for (char c : program) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') arg.push_back('\\');
      arg.push_back(c);
    }
    arg.push_back('"');
  }
  std::string out;
  for (char c : arg) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out.push_back(c);
  }
  return out;
}

rt::Task<Response> autostart_is_enabled(Request, ServiceContext& context) {
  auto probe = [path = autostart_file(context)] {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  };
  co_return Response::json(co_await rt::spawn_blocking(std::move(probe)));
}

rt::Task<Response> autostart_enable(Request, ServiceContext& context) {
  const fs::path exe = context.executable;
  if (exe.empty() || !exe.is_absolute()) throw ServiceError("autostart needs the program's absolute path");
  if (exe.string().find_first_of("\n\r") != std::string::npos) {
    throw ServiceError("the program's path cannot be written to an autostart entry: " + exe.string());
  }
  const std::string name = context.app.name.empty() ? context.app.identifier : context.app.name;
  const std::string entry = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Version=1.0\n"
                            "Name=" + name + "\n"
                            "Comment=" + name + " startup script\n"
                            "Exec=" + desktop_exec_argument(exe.string()) + "\n"
                            "StartupNotify=false\n"
                            "Terminal=false\n";
  auto write = [path = autostart_file(context), entry] {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      throw ServiceError("failed to create directory at path: " + path.parent_path().string() +
                         " with error: " + ec.message());
    }
    try {
      detail::write_file_atomically(path, entry);
    } catch (const std::system_error& e) {
      throw ServiceError("failed to write file at path: " + path.string() + " with error: " + e.code().message());
    }
  };
  co_await rt::spawn_blocking(std::move(write));
  co_return Response::json(nullptr);
}

rt::Task<Response> autostart_disable(Request, ServiceContext& context) {
  auto erase = [path = autostart_file(context)] {
    std::error_code ec;
    fs::remove(path, ec);  // already absent: nothing to undo
    if (ec) throw ServiceError("failed to remove path: " + path.string() + " with error: " + ec.message());
  };
  co_await rt::spawn_blocking(std::move(erase));
  co_return Response::json(nullptr);
}

// ---- opener ----------------------------------------------------------------------------

rt::Task<Response> open_url(Request request, ServiceContext& context) {
  const std::string url = detail::require_string(request.args, "open_url", "url");
  if (!context.opener_scope || !context.opener_scope(url)) throw ServiceError("Not allowed to open url " + url);
  // A page naming the program to run would run anything: only the default handler is offered.
  if (auto with = detail::optional_string(request.args, "open_url", "with"); with && !with->empty()) {
    throw ServiceError("Not allowed to open url " + url + " with " + *with);
  }
  auto open = [&context, url] { context.launcher({"xdg-open", url}); };
  co_await rt::spawn_blocking(std::move(open));
  co_return Response::json(nullptr);
}

// A file URI with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const fs::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

rt::Task<Response> reveal_item_in_dir(Request request, ServiceContext& context) {
  std::vector<std::string> paths;
  if (request.args.contains("paths")) {
    const Json& list = request.args["paths"];
    if (!list.is_array()) invalid_arg("reveal_item_in_dir", "paths", "expected a list of paths");
    for (const Json& p : list) {
      if (!p.is_string() || p.get_ref<const std::string&>().find('\0') != std::string::npos) {
        invalid_arg("reveal_item_in_dir", "paths", "expected a list of paths without NUL characters");
      }
      paths.push_back(p.get<std::string>());
    }
  } else {
    paths.push_back(detail::require_string(request.args, "reveal_item_in_dir", "path"));
  }
  std::vector<fs::path> resolved;
  for (const auto& p : paths) {
    if (!fs::path(p).is_absolute()) invalid_arg("reveal_item_in_dir", "path", "expected an absolute path");
    resolved.push_back(fs::path(p).lexically_normal());
    // Only what the pages may reach through the fs service is shown.
    detail::check_fs_scope(context, resolved.back());
  }
  auto reveal = [&context, resolved] {
    for (const auto& p : resolved) {
      std::error_code ec;
      if (!fs::exists(p, ec)) throw ServiceError("failed to reveal path: " + p.string() + " does not exist");
      // The file manager shows the item when it offers the FileManager1 interface; else
      // its folder opens.
      try {
        context.launcher({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                          "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                          Json::array({file_uri(p)}).dump(), "''"});
      } catch (const ServiceError&) {
        context.launcher({"xdg-open", (fs::is_directory(p, ec) ? p : p.parent_path()).string()});
      }
    }
  };
  co_await rt::spawn_blocking(std::move(reveal));
  co_return Response::json(nullptr);
}

// ---- notification ----------------------------------------------------------------------

bool session_bus_available() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec);
}

// The page's way back from one shown notification: its click channel and a reference to the
// notification, both given up at the first of a click, the server's "closed" or the end of the
// click window (some servers never say "closed"). Every callback runs on the main loop.
struct ClickTarget {
  NotifyNotification* notification = nullptr;
  ChannelSink sink;
  std::atomic<bool> released{false};
  gulong closed_handler = 0;
  guint expiry = 0;
};

using TargetRef = std::shared_ptr<ClickTarget>;

// The last message on the channel: the page drops its end when it gets one.
void release(const TargetRef& target, const Json& last) {
  if (target->released.exchange(true)) return;
  if (target->sink) target->sink(last);
  target->sink = nullptr;
  if (target->expiry) g_source_remove(target->expiry);
  if (target->closed_handler) g_signal_handler_disconnect(target->notification, target->closed_handler);
  g_object_unref(target->notification);
}

void free_target_ref(gpointer ref) { delete static_cast<TargetRef*>(ref); }

TargetRef watch_clicks(NotifyNotification* n, ChannelSink sink, std::chrono::milliseconds window) {
  auto target = std::make_shared<ClickTarget>();
  target->notification = static_cast<NotifyNotification*>(g_object_ref(n));
  target->sink = std::move(sink);
  notify_notification_add_action(
      n, "default", "Open",
      [](NotifyNotification*, char*, gpointer ref) { release(*static_cast<TargetRef*>(ref), Json{{"action", "default"}}); },
      new TargetRef(target), free_target_ref);
  target->closed_handler = g_signal_connect_data(
      n, "closed", G_CALLBACK(+[](NotifyNotification*, gpointer ref) { release(*static_cast<TargetRef*>(ref), Json{{"closed", true}}); }),
      new TargetRef(target), [](gpointer ref, GClosure*) { free_target_ref(ref); }, GConnectFlags{});
  target->expiry = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(window.count(), 0)),
      [](gpointer ref) -> gboolean {
        const TargetRef& t = *static_cast<TargetRef*>(ref);
        t->expiry = 0;  // this source ends with the return below
        release(t, Json{{"closed", true}});
        return G_SOURCE_REMOVE;
      },
      new TargetRef(target), free_target_ref);
  return target;
}

// The one way this process shows a desktop notification: libnotify keeps process-wide state.
// `watch` may add a click channel to the notification before it is shown.
void show_through_libnotify(const std::string& app, const std::string& title, const std::string& body,
                            const std::string& icon, const std::function<TargetRef(NotifyNotification*)>& watch) {
  if (!session_bus_available()) {
    throw ServiceError("failed to show notification: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  }
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (!notify_is_initted() && !notify_init(app.c_str())) {
    throw ServiceError("failed to show notification: the notification library could not start");
  }
  // A server that reads markup in the body gets the text escaped: a meeting title from the
  // calendar is text, never a link or an image. Others show the body as it is.
  std::string text = body;
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) markup = markup || g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0;
  g_list_free_full(caps, g_free);
  if (markup) {
    gchar* escaped = g_markup_escape_text(body.c_str(), -1);
    text = escaped;
    g_free(escaped);
  }
  NotifyNotification* n =
      notify_notification_new(title.c_str(), text.empty() ? nullptr : text.c_str(), icon.empty() ? nullptr : icon.c_str());
  // The library's name is the first caller's; each notification carries its own.
  notify_notification_set_app_name(n, app.c_str());
  TargetRef clicks;
  if (watch) clicks = watch(n);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(n, &error);
  if (!shown && clicks) release(clicks, Json{{"closed", true}});  // never shown: no click to wait for
  g_object_unref(n);
  if (!shown) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw ServiceError("failed to show notification: " + why);
  }
}

rt::Task<Response> notify(Request request, ServiceContext& context) {
  const Json& options = request.args.contains("options") ? request.args["options"] : request.args;
  if (!options.is_object()) invalid_arg("notify", "options", "expected an object");
  const std::string title = detail::optional_string(options, "notify", "title").value_or("");
  const std::string body = detail::optional_string(options, "notify", "body").value_or("");
  const std::string icon = detail::optional_string(options, "notify", "icon").value_or("");
  const std::string app = context.app.name.empty() ? context.app.identifier : context.app.name;
  // A click on the notification (its default action) reaches the page through this channel.
  std::optional<ChannelSink> on_click;
  if (request.args.contains("onClick") && request.channel) {
    on_click = request.channel(request.args["onClick"]);
    if (!on_click) invalid_arg("notify", "onClick", "expected a channel");
  }
  auto show = [title, body, icon, app, on_click = std::move(on_click), window = context.notification_click_window] {
    std::function<TargetRef(NotifyNotification*)> watch;
    if (on_click) watch = [&](NotifyNotification* n) { return watch_clicks(n, *on_click, window); };
    show_through_libnotify(app, title, body, icon, watch);
  };
  co_await rt::spawn_blocking(std::move(show));
  co_return Response::json(nullptr);
}

rt::Task<Response> deep_link_current(Request, ServiceContext& context) {
  std::optional<std::string> link;
  if (context.deep_link_current) link = context.deep_link_current();
  co_return Response::json(link ? Json(*link) : Json(nullptr));
}

rt::Task<Response> app_version(Request, ServiceContext& context) { co_return Response::json(context.app.version); }
rt::Task<Response> app_name(Request, ServiceContext& context) { co_return Response::json(context.app.name); }
rt::Task<Response> app_identifier(Request, ServiceContext& context) { co_return Response::json(context.app.identifier); }

}  // namespace

void show_notification(const std::string& app, const std::string& title, const std::string& body) {
  show_through_libnotify(app, title, body, "", nullptr);
}

void register_os(Registry& registry) {
  registry.add("plugin:os|platform", constant("linux"));
  registry.add("plugin:os|os_type", constant("linux"));
  registry.add("plugin:os|family", constant("unix"));
  registry.add("plugin:os|exe_extension", constant(""));
  registry.add("plugin:os|arch", constant(machine()));
  registry.add("plugin:os|version", [](Request, ServiceContext&) -> rt::Task<Response> {
    co_return Response::json(co_await rt::spawn_blocking(&os_version));
  });
  registry.add("plugin:os|locale", [](Request, ServiceContext&) -> rt::Task<Response> { co_return Response::json(locale()); });
}

void register_app(Registry& registry) {
  registry.add("plugin:app|version", app_version);
  registry.add("plugin:app|name", app_name);
  registry.add("plugin:app|identifier", app_identifier);
}

void register_autostart(Registry& registry) {
  registry.add("plugin:autostart|is_enabled", autostart_is_enabled);
  registry.add("plugin:autostart|enable", autostart_enable);
  registry.add("plugin:autostart|disable", autostart_disable);
}

void register_opener(Registry& registry) {
  registry.add("plugin:opener|open_url", open_url);
  registry.add("plugin:opener|reveal_item_in_dir", reveal_item_in_dir);
}

void register_notification(Registry& registry) {
  registry.add("plugin:notification|is_permission_granted", constant(true));
  registry.add("plugin:notification|request_permission", constant("granted"));
  registry.add("plugin:notification|notify", notify);
}

void register_deep_link(Registry& registry) { registry.add("plugin:deep-link|get_current", deep_link_current); }

}  // namespace harkwell::services

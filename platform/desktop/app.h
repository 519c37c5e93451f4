// The application as services and commands see it, whichever transport runs it: the
// desktop (GTK windows with web views) or the headless devhost.
#pragma once

#include "platform/desktop/ipc.h"
#include "platform/desktop/permissions.h"
#include "platform/xdg/folders.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace harkwell::desktop {

class AppHandle;

enum class Theme { System, Light, Dark };

struct WindowConfig {
  std::string label = "main";
  std::string title = "Harkwell";
  std::string page = "index.html";  // a path among our own UI files
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  Theme theme = Theme::System;
  bool resizable = true;
  bool visible = true;
};

// A window as commands see it. In the devhost these are recording stand-ins.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void set_focus() = 0;
  virtual void unminimize() = 0;
  virtual void minimize() {}   // the devhost's stand-ins have nothing to minimize
  virtual void close() = 0;    // a close request: goes through the window-event handler
  virtual void destroy() = 0;  // removes the window; the last one ends the application
  virtual bool is_visible() const = 0;
  virtual std::string url() const = 0;  // the page's current address
  // The toolkit window (a GtkWindow*) for services that need more than the above; null for
  // the devhost's stand-ins.
  virtual void* native_handle() const { return nullptr; }
};

struct WindowEvent {
  // Loaded: the window's page has finished loading (the desktop's windows only).
  enum class Kind { CloseRequested, Destroyed, Loaded };
  Kind kind;
  // For CloseRequested: set by a handler to keep the window.
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// Grants decided by the access check travel with the call (their scope keys).
struct Admission {
  std::vector<std::uint64_t> scope_keys;
};

// The check for "plugin:" commands. nullopt refuses the call.
class AccessCheck {
 public:
  virtual ~AccessCheck() = default;
  virtual std::optional<Admission> admit(std::string_view key, std::string_view window_label,
                                         const PageOrigin& origin) const = 0;
};

// Admits every "plugin:" command from our own pages and nothing from other origins;
// the default until a capability table is installed.
class LocalPagesOnly final : public AccessCheck {
 public:
  std::optional<Admission> admit(std::string_view, std::string_view, const PageOrigin& origin) const override {
    if (origin.local) return Admission{};
    return std::nullopt;
  }
};

// A framework service: set up in registration order, answers "plugin:<name>|<command>".
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  // Runs when the application is built, in registration order. A throw stops start-up.
  virtual void setup(AppHandle& app) {}
  // Returns false when the service has no such command (the caller answers "not found").
  virtual bool handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) { return false; }
  // Runs once the windows are made, while their pages start (the desktop only): starts what the
  // pages' first calls would otherwise wait for. Changes nothing a page or a call can see.
  virtual void warm_up(AppHandle& app) {}
  // Runs in every page at document start, after the core script.
  virtual std::string page_script() const { return {}; }
  // Runs after the message loop has ended, in reverse registration order.
  virtual void shutdown(AppHandle& app) {}
};

// Thrown by a service's set-up to end the process before any window exists (a second
// instance that handed over ends with code 0).
struct EndProcess {
  int code = 0;
};

// The application's own command handler (the dispatcher): called on the main thread;
// returns false when the command name is not its own.
using CommandHandler = std::function<bool(AppHandle& app, Call& call, Responder& respond)>;
using WindowEventHandler = std::function<void(AppHandle& app, Window& window, WindowEvent& event)>;
using SetupStep = std::function<void(AppHandle& app)>;
using QuitHook = std::function<void()>;
// A page load that made calls is gone for good: its window showed another document, its web
// process ended, its window was destroyed, or (devhost) its event stream closed. Main thread;
// not called while the application quits (the quit hook runs then).
using PageGoneHandler = std::function<void(AppHandle& app, const std::string& page)>;
// Decides whether a file may be served over the asset protocol. Receives the absolute,
// normalised path (symlinks resolved).
using AssetScope = std::function<bool(const std::filesystem::path& path)>;

// One value per type for the life of the application.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) duplicate(typeid(T).name());
  }
  template <class T>
  T& get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) missing(typeid(T).name());
    return *static_cast<T*>(it->second.get());
  }
  template <class T>
  bool has() const {
    return states_.count(std::type_index(typeid(T))) != 0;
  }

 private:
  [[noreturn]] static void duplicate(const char* type);
  [[noreturn]] static void missing(const char* type);
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The identity of the application; its folders are the XDG folders named after the identifier.
struct AppIdentity {
  std::string product_name = "Harkwell";
  std::string version = "0.0.0";
  std::string identifier = "com.example.app";
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual const AppIdentity& identity() const = 0;
  virtual const xdg::AppFolders& paths() const = 0;
  virtual bool headless() const = 0;
  // The process's command line, beginning with the program path.
  virtual const std::vector<std::string>& args() const = 0;

  template <class T>
  T& state() const {
    return states().get<T>();
  }
  virtual const StateRegistry& states() const = 0;
  virtual std::shared_ptr<Service> service(std::string_view name) const = 0;

  // Events to every window, or to one window by label. Any thread.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;

  // Window access: main thread only.
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Window*> windows() = 0;

  virtual PermissionStore& permissions() = 0;

  // Runs fn on the main thread (later, never inside the caller). Any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Ends the message loop (main thread): every window is destroyed, the quit hook runs, and
  // run_desktop / run_devhost return code.
  virtual void exit(int code) = 0;

  // The devhost's stand-in for window-only services: records one call (a JSON object) that
  // tests read back from /__devhost/calls. Ignored on the desktop.
  virtual void record_stand_in(Json call) {}
};

// Collects what the application consists of; handed to run_desktop or to the devhost.
class Builder {
 public:
  Builder& identity(AppIdentity id);
  Builder& window(WindowConfig config);
  Builder& service(std::shared_ptr<Service> service);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.manage<T>(std::move(value));
    return *this;
  }
  Builder& on_command(CommandHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  Builder& setup(SetupStep step);
  Builder& on_quit(QuitHook hook);
  Builder& on_page_gone(PageGoneHandler handler);
  // Calls of this application command arrive with their JSON body unparsed (Call::json_text).
  Builder& unparsed_json_command(std::string name);
  Builder& access_check(std::shared_ptr<const AccessCheck> check);
  Builder& asset_scope(AssetScope scope);
  // Public values handed to every page (window.__DESKTOP__.settings). Never secrets.
  Builder& public_settings(Json settings);
  // The icon of windows that set none: 8-bit RGBA rows, top to bottom (width*height*4
  // bytes), held by reference: constant data that outlives the application.
  Builder& default_window_icon(std::span<const std::uint8_t> rgba, int width, int height);

  AppIdentity identity_;
  std::vector<WindowConfig> windows_;
  std::vector<std::shared_ptr<Service>> services_;
  StateRegistry states_;
  CommandHandler command_handler_;
  WindowEventHandler window_event_handler_;
  SetupStep setup_;
  QuitHook quit_hook_;
  PageGoneHandler page_gone_handler_;
  std::set<std::string, std::less<>> unparsed_json_commands_;
  std::shared_ptr<const AccessCheck> access_check_ = std::make_shared<LocalPagesOnly>();
  AssetScope asset_scope_;
  Json public_settings_ = Json::object();
  std::span<const std::uint8_t> icon_rgba_;
  int icon_width_ = 0, icon_height_ = 0;
};

// Routes one call: "plugin:" commands through the access check to their service, every
// other command to the application's command handler. Both transports use it; it runs on
// the main thread.
class Router {
 public:
  Router(AppHandle& app, const Builder& builder);
  void route(Call call, Responder respond);
  // The access check of a "plugin:" call, on its head alone (command, window, page): the
  // refusal text, or nullopt with the call marked admitted and its scope keys filled. A
  // transport runs it before it reads the body; route runs it on calls not yet admitted.
  std::optional<std::string> admit(Call& call) const;

 private:
  void dispatch(Call& call, Responder& respond);
  AppHandle& app_;
  const Builder& builder_;
};

// The texts of the router's own failures.
std::string not_found_text(std::string_view command);
std::string not_allowed_text(std::string_view command);

// The start-up failure of a service set-up or the setup step; run_desktop reports it
// with "Failed to setup app: " and exit code 101.
struct SetupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace harkwell::desktop

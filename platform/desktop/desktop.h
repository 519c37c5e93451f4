// Runs a built application on the desktop: GTK windows with WebKitGTK web views, our pages
// on app://localhost, calls on ipc://localhost/<command>, local files on asset://localhost.
#pragma once

#include "platform/desktop/app.h"
#include "platform/desktop/single_instance.h"
#include "platform/desktop/ui_files.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace harkwell::desktop {

struct DesktopOptions {
  std::shared_ptr<const UiFileProvider> ui;
  std::vector<std::string> args;  // the process's command line
};

// Sets up the services in order, opens the configured windows, runs the setup step and
// the message loop on this (the main) thread. Returns the exit code: 0 when the last
// window is gone or exit(0) was called, 101 when start-up fails (after printing why).
// SIGINT and SIGTERM end the loop like exit(0). The quit hook runs once the loop has ended.
int run_desktop(Builder& builder, DesktopOptions options);

// The script every page receives before its own: window.__DESKTOP_INIT__ (from the
// arguments) then the core script.
std::string page_init_script(const std::string& transport, const std::string& label, const Json& settings,
                             const std::string& page = {});
extern const char* const kCoreScript;

// The single-instance service: set up during the services' set-up. A second process hands
// its arguments to the first and ends with code 0; when the first does not take them within
// `wait` (it is stopped or hangs), the second says so on standard error and ends with code 1.
// The first runs the callback on the main thread for every hand-over. Does nothing in the
// devhost.
class SingleInstanceService final : public Service {
 public:
  using Callback = std::function<void(AppHandle& app, const std::vector<std::string>& args, const std::string& cwd)>;
  explicit SingleInstanceService(Callback callback, std::filesystem::path dir = SingleInstance::default_dir(),
                                 std::chrono::milliseconds wait = kHandOverWait)
      : callback_(std::move(callback)), dir_(std::move(dir)), wait_(wait) {}
  std::string name() const override { return "single-instance"; }
  void setup(AppHandle& app) override;
  void shutdown(AppHandle& app) override;

 private:
  Callback callback_;
  std::filesystem::path dir_;
  std::chrono::milliseconds wait_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<SingleInstance> instance_;
};

// The event service: plugin:event|emit {event, payload} and plugin:event|emit_to
// {target, event, payload}; both answer null.
class EventService final : public Service {
 public:
  std::string name() const override { return "event"; }
  bool handle(AppHandle& app, std::string_view command, Call& call, Responder& respond) override;
};

}  // namespace harkwell::desktop

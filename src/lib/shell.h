// Start-up of the application: what it registers with the desktop layer, its handlers for
// window events and second launches, the deep-link service, and `run`.
#pragma once

#include "context/app_context.h"
#include "platform/desktop/app.h"
#include "platform/desktop/registry_service.h"
#include "platform/desktop/ui_files.h"
#include "platform/desktop/services/services.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace harkwell::shell {

// Holds the current link of our URL schemes. At set-up it reads the process's own command
// line; every second launch's command line comes through handle_command_line.
// Its commands ("plugin:deep-link|get_current") come from the services' registry.
class DeepLinkService final : public desktop::Service {
 public:
  DeepLinkService(std::vector<std::string> schemes, std::shared_ptr<const services::Registry> registry,
                  std::shared_ptr<services::ServiceContext> context)
      : commands_("deep-link", std::move(registry), std::move(context)), schemes_(std::move(schemes)) {}
  std::string name() const override { return "deep-link"; }
  void setup(desktop::AppHandle& app) override;
  bool handle(desktop::AppHandle& app, std::string_view command, desktop::Call& call,
              desktop::Responder& respond) override {
    return commands_.handle(app, command, call, respond);
  }

  // Acts only on exactly [program, url] whose url has one of the schemes: the url becomes
  // the current link and "deep-link://new-url" goes to every window with [url].
  void handle_command_line(desktop::AppHandle& app, const std::vector<std::string>& args);
  std::optional<std::string> current() const;

 private:
  desktop::RegistryService commands_;
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
};

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

// The link of a command-line argument when it parses as a URL of one of the schemes (its
// scheme lower-cased, surrounding blanks and control characters dropped).
std::optional<std::string> parse_app_link(std::string_view text, const std::vector<std::string>& schemes);

// A second launch handed over its command line (main thread).
void on_second_instance(desktop::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
// Every window event (main thread): while our tray icon shows (tray_icon_shown) a close
// request is cancelled and the window hidden; without it the close goes through and, the last window
// gone, the application quits as through the tray's Quit (open recordings finalized),
// unless a meeting is being recorded (`recording`): then the window is minimized and a
// desktop notification says the meeting goes on being recorded.
void on_window_event(desktop::AppHandle& app, desktop::Window& window, desktop::WindowEvent& event, bool recording);
// Whether the application's tray icon shows in a panel (see TrayService::icon_shown).
bool tray_icon_shown(desktop::AppHandle& app);
// Replaces that check (default: tray_icon_shown); for tests.
void set_tray_icon_probe(std::function<bool(desktop::AppHandle&)> probe);

// Our compiled-in pages for the desktop layer.
class EmbeddedUi final : public desktop::UiFileProvider {
 public:
  explicit EmbeddedUi(const context::UiFileTable& table) : table_(table) {}
  std::optional<desktop::UiFile> get(std::string_view table_path) const override;

 private:
  const context::UiFileTable& table_;
};

// Fills the builder: identity, the main window, services in registration order, the
// three states, the dispatcher, the window-event handler, the empty setup step, the access
// check, asset scope and public settings from the context, and the quit hook that
// finalizes every open recording. `page_loaded` runs each time a window's page has loaded.
void configure(desktop::Builder& builder, std::shared_ptr<const context::ApplicationContext> context,
               std::function<void()> page_loaded = {});

// Builds the context on the thread "context-init" (8 MiB stack). Prints the failure (also
// into *error when given) and returns nullptr when it cannot.
std::shared_ptr<const context::ApplicationContext> build_context_on_own_thread(std::string* error = nullptr);

// The application: context, builder, desktop message loop. Returns the exit code (0 after
// a quit or a hand-over to the running instance, 101 when start-up fails). Pages come from
// the compiled-in table, or from the folder $HARKWELL_UI_DIR when that is set.
int run(std::vector<std::string> args);

}  // namespace harkwell::shell

/*
 * Fills in a Builder with everything the application consists of, and picks where its pages come
 * from. A single application context, built on first use, supplies the capabilities, folders,
 * settings and UI table; small adapters turn its checks into the access check and scope callbacks
 * that the desktop layer calls. Whatever keeps a callback also shares ownership of the context.
 * The order of the service calls matters, because services are set up in the order they are
 * registered.
 */
#include "platform/desktop/app/configure.h"

#include "context/app_context.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/registry_service.h"
#include "platform/desktop/services/services.h"
#include "platform/desktop/window_services.h"

#include <cstdlib>

namespace harkwell::app {

using namespace harkwell::desktop;

namespace {

// The capability table as the router's access check.
class CapabilityCheck final : public AccessCheck {
 public:
  explicit CapabilityCheck(std::shared_ptr<const context::ApplicationContext> ctx) : ctx_(std::move(ctx)) {}
  std::optional<Admission> admit(std::string_view key, std::string_view label, const PageOrigin& origin) const override {
    auto decision = context::check_access(ctx_->capabilities, key, label, {origin.local, origin.url});
    if (!decision.allowed()) return std::nullopt;
    return Admission{decision.scope_keys()};
  }

 private:
  std::shared_ptr<const context::ApplicationContext> ctx_;
};

// The compiled-in UI files.
class TableUiProvider final : public UiFileProvider {
 public:
  explicit TableUiProvider(const context::UiFileTable& table) : table_(table) {}
  std::optional<UiFile> get(std::string_view path) const override {
    auto bytes = table_.get(path);
    if (!bytes) return std::nullopt;
    return UiFile{std::move(*bytes), mime_for(path)};
  }

 private:
  // Held by reference and not copied, so the table must outlive the provider. The table handed
  // over in ui_files() belongs to the context that the_context() keeps in a static.
  const context::UiFileTable& table_;
};

std::shared_ptr<const context::ApplicationContext> the_context() {
  // Built once, by the first caller, even when several threads arrive together. If building
  // throws, the static stays unset, the exception reaches the caller, and the next call tries
  // again.
  static auto ctx = std::make_shared<const context::ApplicationContext>(context::build_app_context());
  return ctx;
}

}  // namespace

void configure(Builder& b) {
  auto ctx = the_context();
  b.identity({"Harkwell", "2.0.3", "com.olvenmark.harkwell"});
  WindowConfig main;
  main.label = "main";
  main.title = "Harkwell";
  main.page = "index.html";
  main.width = 1000;
  main.height = 800;
  main.min_width = 800;
  main.min_height = 600;
  main.theme = Theme::Light;
  b.window(main);
  b.public_settings(context::public_settings_json(ctx->settings));
  if (ctx->default_window_icon) b.default_window_icon(*ctx->default_window_icon, context::kIconSize, context::kIconSize);
  b.access_check(std::make_shared<CapabilityCheck>(ctx));
  b.asset_scope([ctx](const std::filesystem::path& path) { return context::asset_allowed(*ctx, path); });

  // The framework services of platform/desktop/services, with the table's scopes.
  auto registry = std::make_shared<services::Registry>();
  services::register_services(*registry);
  auto sc = std::make_shared<services::ServiceContext>();
  sc->app = {"Harkwell", "2.0.3", "com.olvenmark.harkwell"};
  sc->dirs = services::BaseDirs::from_environment("com.olvenmark.harkwell", ctx->dirs.resource);
  std::error_code ec;
  // With an error code given, a failed lookup leaves the path empty and does not throw.
  sc->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  sc->fs_scope = [ctx](const std::filesystem::path& p) {
    // The check yields something only when it objects, so the result is negated: true means the
    // path is admitted. The two scopes below follow the same pattern.
    return !context::check_fs_path(ctx->capabilities, ctx->dirs, p);
  };
  sc->http_scope = [ctx](std::string_view url, const std::vector<std::uint64_t>& keys) {
    return !context::check_http_url(ctx->capabilities, keys, url);
  };
  sc->opener_scope = [ctx](std::string_view url) { return !context::check_opener_url(ctx->capabilities, url); };

  auto add = [&](const char* name) { b.service(std::make_shared<RegistryService>(name, registry, sc)); };
  add("notification");
  b.service(std::make_shared<SingleInstanceService>(
      [](AppHandle& app, const std::vector<std::string>&, const std::string&) {
        // The lookup gives null once the main window is destroyed; the second start then changes
        // nothing here.
        if (Window* w = app.window("main")) {
          w->show();
          w->set_focus();
          w->unminimize();
        }
      }));
  for (const char* name : {"deep-link", "autostart", "sql", "http", "upload", "fs", "os", "opener", "path", "app"})
    add(name);
  b.service(std::make_shared<EventService>());
  add_window_services(b);

  b.on_window_event([](AppHandle&, Window& window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    // Closing only hides the window, so its page goes on running. Quitting destroys the widgets
    // directly and does not pass through this handler.
    event.prevent_close();
    window.hide();
  });
}

std::shared_ptr<const UiFileProvider> ui_files() {
  // A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("HARKWELL_UI_DIR"); dir && *dir) return std::make_shared<DirectoryUiProvider>(dir);
  auto ctx = the_context();
  return std::make_shared<TableUiProvider>(*ctx->ui_files);
}

}  // namespace harkwell::app

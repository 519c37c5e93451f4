#include "src/lib/shell.h"

#include <functional>

#include "src/lib/command_line.h"
#include "src/lib/engine_environment.h"
#include "src/lib/media_registry_warmup.h"

#include "platform/desktop/desktop.h"
#include "platform/desktop/error_dialog.h"
#include "platform/desktop/task.h"
#include "platform/desktop/desktop_notice.h"
#include "platform/desktop/tray_host.h"
#include "platform/desktop/window_services.h"
#include "speech_model/speech_model.h"
#include "src/lib/dispatcher.h"
#include "src/llm_module/llm_state.h"
#include "src/recording/dual_recording.h"
#include "src/recording/recorder_state.h"
#include "src/transcription/pipeline.h"
#include "src/transcription/transcriber_state.h"

#include <pthread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <set>

namespace harkwell::shell {

using desktop::AppHandle;
using desktop::Json;
using desktop::Reply;

std::optional<std::string> parse_app_link(std::string_view text, const std::vector<std::string>& schemes) {
  // Surrounding C0 controls and blanks are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  bool known = false;
  for (const auto& s : schemes) known = known || s == scheme;
  if (!known) return std::nullopt;
  std::string url = scheme;
  for (char c : text.substr(colon)) {
    if (c != '\t' && c != '\n' && c != '\r') url += c;  // a URL drops these wherever they are
  }
  return url;
}

void DeepLinkService::setup(AppHandle& app) { handle_command_line(app, app.args()); }

void DeepLinkService::handle_command_line(AppHandle& app, const std::vector<std::string>& args) {
  if (args.size() != 2) return;
  auto url = parse_app_link(args[1], schemes_);
  if (!url) return;
  {
    std::lock_guard lock(mutex_);
    current_ = *url;
  }
  app.emit(kDeepLinkEvent, Json::array({*url}));
}

std::optional<std::string> DeepLinkService::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void on_second_instance(AppHandle& app, const std::vector<std::string>& args, const std::string&) {
  if (auto service = std::dynamic_pointer_cast<DeepLinkService>(app.service("deep-link"))) {
    service->handle_command_line(app, args);
  }
  desktop::Window* window = app.window("main");
  if (!window) return;
  // Each step is tried whatever the one before did.
  try { window->show(); } catch (...) {}
  try { window->set_focus(); } catch (...) {}
  try { window->unminimize(); } catch (...) {}
}

bool tray_icon_shown(AppHandle& app) {
  auto tray = std::dynamic_pointer_cast<desktop::TrayService>(app.service("tray"));
  return tray && tray->icon_shown();
}

namespace {
std::function<bool(AppHandle&)>& tray_icon_probe() {
  static std::function<bool(AppHandle&)> probe = tray_icon_shown;
  return probe;
}
}  // namespace

void set_tray_icon_probe(std::function<bool(AppHandle&)> probe) { tray_icon_probe() = std::move(probe); }

void on_window_event(AppHandle& app, desktop::Window& window, desktop::WindowEvent& event, bool recording) {
  if (event.kind != desktop::WindowEvent::Kind::CloseRequested) return;
  // Our own icon decides, not a panel being there: an icon that never reached the panel
  // cannot bring the window back.
  if (tray_icon_probe()(app)) {
    event.prevent_close();
    window.hide();
    return;
  }
  // Without our icon in a panel a hidden window could not come back:
  // the close goes through and ends the application, as the tray's Quit does. A meeting
  // being recorded is not ended by it: the window stays within reach, minimized.
  if (!recording) return;
  event.prevent_close();
  window.minimize();
  desktop::show_desktop_notice(app.identity().product_name, "The meeting is still being recorded",
                               "Harkwell was minimized, not closed. Stop the recording in its window when the "
                               "meeting ends.");
}

std::optional<desktop::UiFile> EmbeddedUi::get(std::string_view table_path) const {
  auto bytes = table_.get(table_path);
  if (!bytes) return std::nullopt;
  return desktop::UiFile{std::move(*bytes), desktop::mime_for(table_path)};
}

namespace {

class CapabilityCheck final : public desktop::AccessCheck {
 public:
  explicit CapabilityCheck(std::shared_ptr<const context::ApplicationContext> context)
      : context_(std::move(context)) {}
  std::optional<desktop::Admission> admit(std::string_view key, std::string_view window_label,
                                          const desktop::PageOrigin& origin) const override {
    const auto decision =
        context::check_access(context_->capabilities, key, window_label, context::PageOrigin{origin.local, origin.url});
    if (!decision.allowed()) return std::nullopt;
    return desktop::Admission{decision.scope_keys()};
  }

 private:
  std::shared_ptr<const context::ApplicationContext> context_;
};

desktop::WindowConfig window_config(const context::WindowSettings& w) {
  desktop::WindowConfig c;
  c.label = w.label;
  c.title = w.title;
  c.page = w.page;
  c.width = w.width;
  c.height = w.height;
  c.min_width = w.min_width;
  c.min_height = w.min_height;
  c.theme = w.theme == context::Theme::Light  ? desktop::Theme::Light
            : w.theme == context::Theme::Dark ? desktop::Theme::Dark
                                              : desktop::Theme::System;
  c.resizable = w.resizable;
  c.visible = w.visible;
  return c;
}

std::vector<std::string> deep_link_schemes(const context::ApplicationConfig& config) {
  std::vector<std::string> out;
  const Json& plugins = config.plugins;
  if (plugins.contains("deep-link") && plugins["deep-link"].contains("desktop")) {
    const Json& desktop = plugins["deep-link"]["desktop"];
    if (desktop.contains("schemes") && desktop["schemes"].is_array()) {
      for (const auto& s : desktop["schemes"])
        if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

std::shared_ptr<services::ServiceContext> service_context(const std::shared_ptr<const context::ApplicationContext>& ctx,
                                                          std::shared_ptr<std::weak_ptr<DeepLinkService>> deep_link) {
  auto sc = std::make_shared<services::ServiceContext>();
  sc->app = {ctx->config.product_name, ctx->config.version, ctx->config.identifier};
  sc->dirs = services::BaseDirs::from_environment(ctx->config.identifier, ctx->dirs.resource);
  std::error_code ec;
  sc->executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  sc->fs_scope = [ctx](const std::filesystem::path& path) {
    return !context::check_fs_path(ctx->capabilities, ctx->dirs, path);
  };
  sc->http_scope = [ctx](std::string_view url, const std::vector<std::uint64_t>& keys) {
    return !context::check_http_url(ctx->capabilities, keys, url);
  };
  // A download reads only what fetch may: the model bucket, never another (intranet) address.
  sc->download_scope = [ctx, keys = std::vector<std::uint64_t>{*context::http_command_scope_key("fetch")}](
                           std::string_view url) { return !context::check_http_url(ctx->capabilities, keys, url); };
  sc->opener_scope = [ctx](std::string_view url) { return !context::check_opener_url(ctx->capabilities, url); };
  sc->deep_link_current = [deep_link]() -> std::optional<std::string> {
    if (auto service = deep_link->lock()) return service->current();
    return std::nullopt;
  };
  return sc;
}

}  // namespace

void configure(desktop::Builder& b, std::shared_ptr<const context::ApplicationContext> ctx,
               std::function<void()> page_loaded) {
  const auto& config = ctx->config;
  b.identity({config.product_name, config.version, config.identifier});
  for (const auto& w : config.windows) {
    if (w.create_at_startup) b.window(window_config(w));
  }

  auto registry = std::make_shared<services::Registry>();
  services::register_services(*registry);
  auto deep_link_slot = std::make_shared<std::weak_ptr<DeepLinkService>>();
  auto sc = service_context(ctx, deep_link_slot);

  // The registry's service names; each becomes one adapter, added once.
  std::set<std::string> unregistered;
  for (const auto& key : registry->keys()) {
    const auto bar = key.find('|');
    if (key.rfind("plugin:", 0) == 0 && bar != std::string::npos) unregistered.insert(key.substr(7, bar - 7));
  }
  auto add_registry_service = [&](const std::string& name) {
    if (unregistered.erase(name) == 0) return;
    b.service(std::make_shared<desktop::RegistryService>(name, registry, sc));
  };

  // The framework's own services first, then the registration list in its order.
  add_registry_service("path");
  add_registry_service("app");
  b.service(std::make_shared<desktop::EventService>());
  // Images come from the resource folder (the tray icon) and the application's own folders.
  desktop::add_window_services(b, {ctx->dirs.resource, ctx->dirs.config, ctx->dirs.data, ctx->dirs.local_data, ctx->dirs.cache});
  add_registry_service("notification");
  auto recorder = recording::new_recorder_state();
  b.manage(recorder);
  b.manage(std::make_shared<TranscriberState>(new_transcriber_state()));
  set_graph_cache_folder(ctx->dirs.cache / "onnx-graphs");
  b.manage(std::make_shared<llm::LlmState>(llm::new_llm_state(ctx->dirs.cache)));
  b.manage(std::make_shared<CommandFolders>(CommandFolders{ctx->dirs}));
  b.manage(new_media_server(ctx->dirs));
  auto llm_events = std::make_shared<LlmEvents>();
  b.manage(llm_events);
  b.service(std::make_shared<desktop::SingleInstanceService>(on_second_instance));
  unregistered.erase("deep-link");
  auto deep_link = std::make_shared<DeepLinkService>(deep_link_schemes(config), registry, sc);
  *deep_link_slot = deep_link;
  b.service(deep_link);
  for (const char* name : {"autostart", "sql", "http", "upload", "fs", "os", "store", "opener"})
    add_registry_service(name);
  for (const auto& name : std::set(unregistered)) add_registry_service(name);  // any the list does not name

  b.on_command(dispatch_command);
  b.unparsed_json_command("append_audio_data");
  b.on_window_event([recorder, page_loaded](AppHandle& app, desktop::Window& window, desktop::WindowEvent& event) {
    if (event.kind == desktop::WindowEvent::Kind::Loaded && page_loaded) page_loaded();
    on_window_event(app, window, event, recording::recording_running(*recorder));
  });
  // The chunk files of a run that was killed stay until the next transcription unless removed
  // here; this is the one instance, so no run of ours is using them.
  b.setup([recordings = ctx->dirs.local_data / "audio-recordings"](AppHandle&) {
    remove_stale_chunk_files((recordings / "temp").string());
  });

  b.access_check(std::make_shared<CapabilityCheck>(ctx));
  b.asset_scope([ctx](const std::filesystem::path& path) { return context::asset_allowed(*ctx, path); });
  b.public_settings(context::public_settings_json(ctx->settings));
  if (ctx->default_window_icon) {
    b.default_window_icon(std::span<const std::uint8_t>(*ctx->default_window_icon), context::kIconSize,
                          context::kIconSize);
  }

  // A page that goes while it records (reload, crash of its web process) leaves no recording
  // running: it is stopped as the page's own Stop would. Its SQL statements end too.
  b.on_page_gone([recorder, sc](AppHandle&, const std::string& page) {
    services::page_gone(*sc, page);
    auto keep_state = [](std::shared_ptr<recording::RecorderState>, rt::Task<void> stop) -> rt::Task<void> {
      co_await std::move(stop);
    };
    rt::Runtime::global().spawn(keep_state(recorder, recording::stop_recording_of_page(*recorder, page)));
  });

  // Nothing recorded may be lost when the application quits (also on SIGTERM/SIGINT).
  // A reply still streaming goes on on the runtime's workers after the application is gone:
  // its events stop here, before that.
  b.on_quit([recorder, gate = llm_events->gate] {
    gate->close();
    rt::Runtime::global().block_on(recording::finalize_all(*recorder));
  });
}

std::shared_ptr<const context::ApplicationContext> build_context_on_own_thread(std::string* error) {
  struct Job {
    std::shared_ptr<const context::ApplicationContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = +[](void* arg) -> void* {
    pthread_setname_np(pthread_self(), "context-init");
    auto* j = static_cast<Job*>(arg);
    try {
      j->context = std::make_shared<const context::ApplicationContext>(context::build_app_context());
    } catch (const std::exception& e) {
      j->error = e.what();
    } catch (...) {
      j->error = "unknown error";
    }
    return nullptr;
  };
  const int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return nullptr;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    // The problem first (a settings file's own, usually), then what it stopped.
    std::fprintf(stderr, "%s (Harkwell cannot start)\n", job.error.c_str());
    if (error) *error = job.error;
    return nullptr;
  }
  return job.context;
}

int run(std::vector<std::string> args) {
  if (auto answer = check_command_line(args)) {
    std::fputs(answer->out.c_str(), stdout);
    std::fputs(answer->err.c_str(), stderr);
    return answer->exit_code;
  }
  set_engine_environment();  // before the first thread (the context's, below)
  // Forked while this process has one thread; works once the window's page has loaded.
  auto warmup = std::make_shared<MediaRegistryWarmup>();
  std::string error;
  auto ctx = build_context_on_own_thread(&error);
  if (!ctx) {
    // A desktop launch shows no terminal: say it in a window too.
    desktop::show_error_dialog("Harkwell cannot start", error);
    return 101;
  }
  if (auto notice = sign_in_settings_notice(ctx->settings, ctx->dirs.config / "settings.json")) {
    std::fprintf(stderr, "%s\n", notice->c_str());
  }
  if (!ctx->settings.unknown_keys.empty()) {
    std::string keys;
    for (const auto& key : ctx->settings.unknown_keys) keys += (keys.empty() ? "`" : ", `") + key + "`";
    std::fprintf(stderr, "%s: ignored, since they name no setting: %s (settings.example.json lists the names)\n",
                 (ctx->dirs.config / "settings.json").c_str(), keys.c_str());
  }
  desktop::Builder builder;
  configure(builder, ctx, [warmup] { warmup->begin(); });
  desktop::DesktopOptions options;
  // A folder of pages in place of the compiled-in ones (a fresh UI build, or a test's page).
  if (const char* dir = std::getenv("HARKWELL_UI_DIR"); dir && *dir) {
    options.ui = std::make_shared<desktop::DirectoryUiProvider>(dir);
  } else {
    options.ui = std::make_shared<EmbeddedUi>(*ctx->ui_files);
  }
  options.args = std::move(args);
  desktop::watch_tray_host();
  return desktop::run_desktop(builder, std::move(options));
}

}  // namespace harkwell::shell

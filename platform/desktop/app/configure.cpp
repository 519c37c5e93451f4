#include "platform/desktop/app/configure.h"

#include "platform/desktop/desktop.h"
#include "platform/desktop/window_services.h"

#include <cstdlib>

namespace harkwell::app {

using namespace harkwell::desktop;

namespace {

bool is_below(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

void configure(Builder& b) {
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

  b.service(std::make_shared<SingleInstanceService>(
      [](AppHandle& app, const std::vector<std::string>&, const std::string&) {
        if (Window* w = app.window("main")) {
          w->show();
          w->set_focus();
          w->unminimize();
        }
      }));
  b.service(std::make_shared<EventService>());
  add_window_services(b);

  b.on_window_event([](AppHandle&, Window& window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    event.prevent_close();
    window.hide();
  });

  // Our own local-data folder only (the recordings live there).
  const auto local = std::filesystem::weakly_canonical(AppPaths::for_identifier("com.olvenmark.harkwell").local_data_dir);
  b.asset_scope([local](const std::filesystem::path& path) { return is_below(path, local); });
}

std::shared_ptr<const UiFileProvider> ui_files() {
  const char* dir = std::getenv("HARKWELL_UI_DIR");
  return std::make_shared<DirectoryUiProvider>(dir && *dir ? dir : HARKWELL_UI_BUILD_DIR);
}

}  // namespace harkwell::app

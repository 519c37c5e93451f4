#include "context/app_context.h"

#include "context/scope.h"

namespace harkwell::context {
namespace {

// A round badge in the brand's blue with three white bars of a sound wave, drawn at
// compile time so the icon is constant data.
constexpr WindowIcon draw_icon() {
  WindowIcon icon{};
  constexpr int bars[3][2] = {{10, 8}, {15, 14}, {20, 10}};  // x of the bar's left column, half height
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const int dx = 2 * x + 1 - kIconSize, dy = 2 * y + 1 - kIconSize;  // in half pixels
      const int d2 = dx * dx + dy * dy;
      std::uint8_t* p = &icon[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      if (d2 > 31 * 31) continue;  // transparent outside the badge
      bool bar = false;
      for (const auto& b : bars) {
        if (x >= b[0] && x < b[0] + 3 && y >= 16 - b[1] && y < 16 + b[1]) bar = true;
      }
      p[0] = bar ? 255 : 37;
      p[1] = bar ? 255 : 99;
      p[2] = bar ? 255 : 235;
      p[3] = d2 > 29 * 29 ? 160 : 255;  // a softer rim
    }
  }
  return icon;
}

constexpr WindowIcon kIcon = draw_icon();

}  // namespace

const WindowIcon& default_window_icon() { return kIcon; }

ApplicationContext build_app_context(Settings settings, AppDirs dirs, const UiFileTable& ui_files) {
  ApplicationContext context;
  context.config = application_config();
  context.ui_files = &ui_files;
  context.package = package_details(settings.contact_email);
  context.capabilities = build_capability_table(settings.model_bucket_url);
  context.default_window_icon = &kIcon;
  context.dirs = std::move(dirs);
  context.settings = std::move(settings);
  return context;
}

ApplicationContext build_app_context() {
  AppDirs dirs = xdg::app_folders(kIdentifier);
  Settings settings = load_settings(dirs.config);
  return build_app_context(std::move(settings), std::move(dirs), embedded_ui_files());
}

bool asset_allowed(const ApplicationContext& context, const std::filesystem::path& path) {
  return path_in_scope(context.config.asset_scope_allow, context.config.asset_scope_deny, context.dirs, path);
}

}  // namespace harkwell::context

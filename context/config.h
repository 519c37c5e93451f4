// The application's fixed configuration and package description, compiled in.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::context {

inline constexpr const char* kProductName = "Harkwell";
inline constexpr const char* kVersion = "2.0.3";
inline constexpr const char* kIdentifier = "com.olvenmark.harkwell";
inline constexpr const char* kUrlScheme = "harkwell";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kNotificationWindow = "notification";

enum class Theme { System, Light, Dark };

// The window settings this application chooses; everything else keeps the framework's
// defaults (visible, decorated, focused, not on top, ...).
struct WindowSettings {
  std::string label = kMainWindow;
  bool create_at_startup = true;
  std::string page = "index.html";  // among our own UI files
  bool file_drop = true;
  bool center = false;  // first position: the system's choice
  double width = 1000, height = 800;
  std::optional<double> min_width = 800, min_height = 600;
  std::optional<double> max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title = kProductName;
  bool fullscreen = false, focus = true, transparent = false, maximized = false;
  bool visible = true, decorations = true, always_on_top = false, always_on_bottom = false;
  bool skip_taskbar = false, content_protected = false, visible_on_all_workspaces = false;
  Theme theme = Theme::Light;
  bool shadow = true, incognito = false, zoom_hotkeys = false;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release, build;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "MAJOR.MINOR.PATCH[-pre][+build]"; throws ConfigError.
SemVer parse_semver(std::string_view text);

struct ApplicationConfig {
  std::string product_name = kProductName;
  std::string version = kVersion;
  std::string identifier = kIdentifier;
  std::vector<WindowSettings> windows;
  bool global_api = true;           // the framework's API as a global object in every page
  std::optional<std::string> csp;   // none
  bool freeze_prototype = false;
  // Asset protocol: a file is served only when its absolute path matches an entry.
  std::vector<std::string> asset_scope_allow;
  std::vector<std::string> asset_scope_deny;
  std::string dev_url = "http://localhost:1420/";
  std::string frontend_dist = "ui/build";  // compiled into the executable at build time
  std::vector<std::string> icons;
  nlohmann::json plugins;  // per-service settings
};

// Builds the record; throws ConfigError if a fixed text did not parse.
ApplicationConfig application_config();

struct PackageDetails {
  std::string name = kProductName;
  SemVer version;
  std::string authors;  // the contact e-mail address (a setting)
  std::string description = "Harkwell App";
  std::string package_name = "harkwell";
};

PackageDetails package_details(std::string contact_email);

// Only links of our own scheme belong to the application.
bool is_app_link(std::string_view url);

}  // namespace harkwell::context

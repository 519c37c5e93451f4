/*
 * Builds the compiled-in configuration and package details, and checks the fixed texts on the way.
 * application_config fills its record, then runs parse_semver and check_dev_url only for the
 * ConfigError they may throw; package_details parses the version again and keeps the parts.
 * Version parts and the port both go through parse_number.
 */
#include "context/config.h"

#include <cctype>
#include <charconv>

namespace harkwell::context {
namespace {

bool parse_number(std::string_view text, std::uint64_t& out) {
  // Refuses leading zeros, as semantic versioning does: "0" passes, "01" does not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be used up, so "3x" fails, and a value too large for 64 bits fails through
  // ec.
  return ec == std::errc() && end == text.data() + text.size();
}

// The development server: an http URL on this machine with a port.
void check_dev_url(std::string_view url) {
  constexpr std::string_view prefix = "http://localhost:";
  std::uint64_t port = 0;
  if (url.substr(0, prefix.size()) != prefix) throw ConfigError("invalid development server address");
  auto rest = url.substr(prefix.size());
  auto slash = rest.find('/');
  if (!parse_number(rest.substr(0, slash), port) || port == 0 || port > 65535) {
    throw ConfigError("invalid development server port");
  }
}

}  // namespace

SemVer parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may itself hold a dash: "1.2.3+a-b" has build "a-b"
  // and no pre-release part.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) throw ConfigError("invalid version: empty build part");
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) throw ConfigError("invalid version: empty pre-release part");
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? text.find('.') : text.size();
    if (dot == std::string_view::npos || !parse_number(text.substr(0, dot), *parts[i])) {
      throw ConfigError("invalid version: expected MAJOR.MINOR.PATCH");
    }
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

ApplicationConfig application_config() {
  ApplicationConfig config;
  config.windows.push_back(WindowSettings{});
  // Only the application's own local-data folder (its recordings), not the whole user
  // data folder. "$ASSET/**" names no known folder and matches nothing.
  config.asset_scope_allow = {"$ASSET/**", "$APPLOCALDATA/**"};
  // Rendered by the build into the resource folder (src/lib/CMakeLists.txt).
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  config.plugins = {{"deep-link", {{"desktop", {{"schemes", {kUrlScheme}}}}}}};
  parse_semver(config.version);
  check_dev_url(config.dev_url);
  return config;
}

PackageDetails package_details(std::string contact_email) {
  PackageDetails details;
  details.version = parse_semver(kVersion);
  details.authors = std::move(contact_email);
  return details;
}

bool is_app_link(std::string_view url) {
  constexpr std::string_view scheme = "harkwell:";
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    // Schemes ignore case, so "HARKWELL:x" counts too. The cast keeps bytes above 127 from
    // reaching tolower as negative values, which would be undefined.
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace harkwell::context

// Pattern matching for the access scopes: file paths with folder variables, URLs, and
// window labels.
#pragma once

#include "context/app_dirs.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::context {

// '*' matches any run of characters (window labels, opener URLs).
bool wildcard_match(std::string_view pattern, std::string_view text);

// Component-wise, "/" separated: "**" matches any number of components (a final one at
// least one: "dir/**" is what is below dir), '*' any part of one component, '?' one
// character of it. Leading dots are not special.
bool path_pattern_match(std::string_view pattern, std::string_view path);

// Replaces a leading folder variable ($APPLOCALDATA, $APPCONFIG, $APPDATA, $APPCACHE,
// $APPLOG, $RESOURCE) by its folder; nullopt when the entry begins with any other
// variable: such an entry matches nothing.
std::optional<std::string> expand_folder_variable(std::string_view pattern, const AppDirs& dirs);

// True when the path, made absolute-normal with symlinks resolved (so neither ".." nor a
// link leads out of a folder), matches an allow entry and no deny entry. The folders of
// the entries are resolved the same way. A relative path matches nothing.
bool path_in_scope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                   const AppDirs& dirs, const std::filesystem::path& path);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = -1;       // the scheme's default when absent; -1 when it has none
  std::string path;    // "/" at least
  std::optional<std::string> query, fragment;
};

// A hierarchical URL ("scheme://host[:port]/path?query#fragment"). URLs with
// backslashes, blanks, control characters or percent signs in the host are refused:
// other parsers read such URLs differently.
std::optional<UrlParts> parse_url(std::string_view url);

// A pattern without a path (or with "/") matches every path; one without a query or
// fragment matches every query and fragment; a path may use '*'.
bool url_pattern_match(std::string_view pattern, std::string_view url);

}  // namespace harkwell::context

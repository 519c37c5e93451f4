// Our own pages, served to the web view (app://localhost/...) and by the devhost.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::desktop {

struct UiFile {
  std::string bytes;
  std::string mime;
};

// Exact lookup of one file by its table path ("/index.html"). Thread-safe.
class UiFileProvider {
 public:
  virtual ~UiFileProvider() = default;
  virtual std::optional<UiFile> get(std::string_view table_path) const = 0;
};

// Serves a folder of built UI files (ui/build) from disk.
class DirectoryUiProvider final : public UiFileProvider {
 public:
  explicit DirectoryUiProvider(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<UiFile> get(std::string_view table_path) const override;

 private:
  std::filesystem::path root_;
};

// Content type from the file name's extension.
std::string mime_for(std::string_view path);

// Percent-decodes a URL path; invalid UTF-8 becomes U+FFFD (one per maximal invalid part).
std::string percent_decode(std::string_view text);

// "/" + the components joined by "/", backslashes counting as separators, empty and "."
// components dropped.
std::string table_path(std::string_view path);

// Resolves a request path (still percent-encoded, without query) as our pages are served,
// from the compiled-in table or a folder alike: the path, then + ".html", then
// + "/index.html", then "index.html"; nullopt when none is held.
std::optional<UiFile> serve_ui(const UiFileProvider& provider, std::string_view url_path);

}  // namespace harkwell::desktop

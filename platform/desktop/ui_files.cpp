/*
 * Maps a request path to the bytes and content type of a UI file. serve_ui decodes the path,
 * derives candidate names and passes each through table_path before asking the provider, stopping
 * at the first hit. The folder provider checks the components again for itself, since get can be
 * called with a path that table_path never saw. Decoding comes before splitting, so an encoded
 * slash separates components and an encoded ".." is seen as such.
 */
#include "platform/desktop/ui_files.h"

#include "platform/text/percent.h"
#include "platform/text/utf8.h"

#include <glib.h>

#include <fstream>
#include <iterator>
#include <map>

namespace harkwell::desktop {

std::string mime_for(std::string_view path) {
  static const std::map<std::string_view, std::string_view> types = {
      {"html", "text/html"},        {"htm", "text/html"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},           {"json", "application/json"},
      {"map", "application/json"},  {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},          {"webp", "image/webp"},
      {"svg", "image/svg+xml"},     {"ico", "image/x-icon"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},         {"md", "text/markdown"},
      {"wav", "audio/wav"},         {"mp3", "audio/mpeg"},         {"ogg", "audio/ogg"},
      {"webm", "audio/webm"},       {"onnx", "application/octet-stream"},
      {"xml", "application/xml"},   {"webmanifest", "application/manifest+json"},
  };
  // The last component is cut out first, so a dot in a folder name is no extension: "/v1.2/readme"
  // gives "readme" and the octet-stream default, while "/a/Photo.PNG" gives "png" and image/png.
  auto slash = path.find_last_of("/\\");
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(g_ascii_tolower(c));
  auto it = types.find(ext);
  if (it == types.end()) return "application/octet-stream";
  std::string mime(it->second);
  // Only text types and JSON get a charset; SVG and XML go out as the table has them.
  if (mime.starts_with("text/") || mime == "application/json") mime += ";charset=utf-8";
  return mime;
}

std::string percent_decode(std::string_view text) {
  return harkwell::text::utf8_lossy(harkwell::text::percent_decode(text));
}

std::string table_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  // The bound includes size(), so an empty path or a trailing slash gives one last empty part,
  // which is dropped. "a//./b\c" becomes "/a/b/c".
  while (start <= path.size()) {
    auto end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    // ".." is kept as an ordinary component; refusing it is left to the provider.
    if (!part.empty() && part != ".") {
      out.push_back('/');
      out.append(part);
    }
    start = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::optional<UiFile> serve_ui(const UiFileProvider& provider, std::string_view url_path) {
  std::string path = percent_decode(url_path);
  if (path.empty() || path == "/") {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // For "/docs/" the lookups are "/docs", "/docs/.html", "/docs/index.html" and "/index.html"; the
  // doubled slash in the third candidate disappears in table_path.
  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    if (auto file = provider.get(table_path(candidate))) return file;
  }
  return std::nullopt;
}

std::optional<UiFile> DirectoryUiProvider::get(std::string_view table_path) const {
  // Only plain names below the root: no "..", no empty or "." components.
  if (table_path.size() < 2 || table_path.front() != '/') return std::nullopt;
  std::filesystem::path rel;
  std::size_t start = 1;
  while (start <= table_path.size()) {
    auto end = table_path.find('/', start);
    if (end == std::string_view::npos) end = table_path.size();
    auto part = table_path.substr(start, end - start);
    // An empty component is an error here, not skipped: "/a/" ends with an empty part and is
    // refused. A NUL would cut the name short when it reaches the system call.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return std::nullopt;
    rel /= std::string(part);
    start = end + 1;
  }
  const auto full = root_ / rel;
  std::error_code ec;
  // A folder is not a regular file, so "/docs" naming a folder gives nullopt and serve_ui goes on
  // to "/docs.html". The error_code overload turns a failed lookup into false rather than an
  // exception.
  if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
  std::ifstream in(full, std::ios::binary);
  if (!in) return std::nullopt;
  UiFile file{std::string(std::istreambuf_iterator<char>(in), {}), mime_for(table_path)};
  return file;
}

}  // namespace harkwell::desktop

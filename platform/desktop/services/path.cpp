// plugin:path: base folders and path text operations; nothing here touches a file.
#include "platform/desktop/services/internal.h"
#include "platform/xdg/folders.h"

#include <fstream>

namespace harkwell::services {

namespace fs = std::filesystem;
using detail::invalid_arg;

namespace {

// One table serves both directions: parse_base_directory searches it by number or name, and
// base_directory_name turns a value back into text. A BaseDirectory value without a row here can't
// be selected by a page at all.
constexpr std::pair<BaseDirectory, std::string_view> kNames[] = {
    {BaseDirectory::Audio, "Audio"},       {BaseDirectory::Cache, "Cache"},
    {BaseDirectory::Config, "Config"},     {BaseDirectory::Data, "Data"},
    {BaseDirectory::LocalData, "LocalData"}, {BaseDirectory::Document, "Document"},
    {BaseDirectory::Download, "Download"}, {BaseDirectory::Picture, "Picture"},
    {BaseDirectory::Public, "Public"},     {BaseDirectory::Video, "Video"},
    {BaseDirectory::Resource, "Resource"}, {BaseDirectory::Temp, "Temp"},
    {BaseDirectory::AppConfig, "AppConfig"}, {BaseDirectory::AppData, "AppData"},
    {BaseDirectory::AppLocalData, "AppLocalData"}, {BaseDirectory::AppCache, "AppCache"},
    {BaseDirectory::AppLog, "AppLog"},     {BaseDirectory::Desktop, "Desktop"},
    {BaseDirectory::Executable, "Executable"}, {BaseDirectory::Font, "Font"},
    {BaseDirectory::Home, "Home"},         {BaseDirectory::Runtime, "Runtime"},
    {BaseDirectory::Template, "Template"},
};

// The user folders of user-dirs.dirs: lines like XDG_DOCUMENTS_DIR="$HOME/Documents".
std::map<std::string, fs::path> read_user_dirs(const fs::path& config_home, const fs::path& home) {
  // A missing or unreadable file leaves the stream failed, so the loop never runs and the result
  // is an empty map. Lines are taken strictly, without trimming: a space before the key becomes
  // part of it, and one after the closing quote gets the line skipped.
  std::map<std::string, fs::path> out;
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    // The size test stops a lone quote, which is both front and back, from passing as a quoted
    // value.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    fs::path p;
    if (value.rfind("$HOME", 0) == 0) {
      std::string rest = value.substr(5);
      // Only $HOME as a whole component counts: "$HOMER/x" leaves "R/x" and is skipped.
      if (!rest.empty() && rest[0] != '/') continue;
      // The slash is dropped before joining, since appending an absolute path replaces the left
      // side: "$HOME/Documents" leaves "/Documents", which alone would discard home.
      p = rest.empty() ? home : home / rest.substr(1);
    } else if (!value.empty() && value[0] == '/') {
      p = value;
    } else {
      continue;
    }
    // A key given twice keeps its last valid line.
    out[key] = p.lexically_normal();
  }
  return out;
}

}  // namespace

std::optional<BaseDirectory> parse_base_directory(const Json& value) {
  // Numbers are matched against the enumerator's own value, not the row's position in kNames. A
  // floating-point number such as 6.0 is not an integer here and gives nullopt.
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    for (const auto& [dir, _] : kNames) {
      if (static_cast<std::int64_t>(dir) == n) return dir;
    }
    return std::nullopt;
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // The match is exact, case included: "AppData" is found, "appdata" is not.
    for (const auto& [dir, name] : kNames) {
      if (name == s) return dir;
    }
  }
  return std::nullopt;
}

std::string_view base_directory_name(BaseDirectory dir) {
  for (const auto& [d, name] : kNames) {
    if (d == dir) return name;
  }
  return "?";
}

// Collects the folders once from the environment and the user's settings. A folder that can't be
// determined is left unset instead of guessed, which get() reports as nullopt and
// resolve_directory turns into an error.
BaseDirs BaseDirs::from_environment(const std::string& identifier, const fs::path& resource_dir) {
  BaseDirs dirs;
  const xdg::EnvLookup env = xdg::process_environment();
  const xdg::BaseFolders base = xdg::base_folders(env);
  const xdg::AppFolders app = xdg::app_folders(identifier, base, resource_dir);
  const fs::path& home = base.home;

  dirs.set(BaseDirectory::Home, home);
  dirs.set(BaseDirectory::Config, base.config_home);
  dirs.set(BaseDirectory::Data, base.data_home);
  dirs.set(BaseDirectory::LocalData, base.data_home);
  dirs.set(BaseDirectory::Cache, base.cache_home);
  dirs.set(BaseDirectory::Font, base.data_home / "fonts");
  dirs.set(BaseDirectory::Executable, xdg::absolute_variable(env, "XDG_BIN_HOME").value_or(home / ".local" / "bin"));
  dirs.set(BaseDirectory::Temp, xdg::absolute_variable(env, "TMPDIR").value_or(fs::path("/tmp")));
  // Runtime has no fallback, unlike Executable and Temp above.
  if (auto runtime = xdg::absolute_variable(env, "XDG_RUNTIME_DIR")) dirs.set(BaseDirectory::Runtime, *runtime);

  dirs.set(BaseDirectory::AppConfig, app.config);
  dirs.set(BaseDirectory::AppData, app.data);
  dirs.set(BaseDirectory::AppLocalData, app.local_data);
  dirs.set(BaseDirectory::AppCache, app.cache);
  dirs.set(BaseDirectory::AppLog, app.log);
  dirs.set(BaseDirectory::Resource, app.resource);

  const auto user = read_user_dirs(base.config_home, home);
  const std::pair<BaseDirectory, const char*> user_keys[] = {
      {BaseDirectory::Desktop, "XDG_DESKTOP_DIR"},   {BaseDirectory::Document, "XDG_DOCUMENTS_DIR"},
      {BaseDirectory::Download, "XDG_DOWNLOAD_DIR"}, {BaseDirectory::Audio, "XDG_MUSIC_DIR"},
      {BaseDirectory::Picture, "XDG_PICTURES_DIR"},  {BaseDirectory::Public, "XDG_PUBLICSHARE_DIR"},
      {BaseDirectory::Template, "XDG_TEMPLATES_DIR"}, {BaseDirectory::Video, "XDG_VIDEOS_DIR"},
  };
  for (const auto& [dir, key] : user_keys) {
    // Absent keys set nothing, so Document, Download and the other media folders may stay
    // undefined.
    if (auto it = user.find(key); it != user.end()) dirs.set(dir, it->second);
  }
  // Must come after the loop, so that the home folder's Desktop is used only when the user's file
  // names none.
  if (!dirs.get(BaseDirectory::Desktop)) dirs.set(BaseDirectory::Desktop, home / "Desktop");
  return dirs;
}

std::optional<fs::path> BaseDirs::get(BaseDirectory dir) const {
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return std::nullopt;
  return it->second;
}

namespace {

// The request is taken by value, so it lives in the coroutine's frame and d stays valid; the
// context is a reference and must outlive the task.
rt::Task<Response> resolve_directory(Request request, ServiceContext& context) {
  const Json& d = detail::require(request.args, "resolve_directory", "directory");
  auto dir = parse_base_directory(d);
  if (!dir) invalid_arg("resolve_directory", "directory", "unknown base directory " + d.dump());
  auto root = context.dirs.get(*dir);
  if (!root) throw ServiceError("unknown path: the folder " + std::string(base_directory_name(*dir)) +
                                " is not defined on this system");
  fs::path out = *root;
  if (auto rel = detail::optional_string(request.args, "resolve_directory", "path"); rel && !rel->empty()) {
    // Appending an absolute path would replace the base folder altogether.
    if (fs::path(*rel).is_absolute()) invalid_arg("resolve_directory", "path", "expected a relative path");
    out /= *rel;
  }
  co_return Response::json(out.string());
}

rt::Task<Response> join(Request request, ServiceContext&) {
  const Json& segments = detail::require(request.args, "join", "paths");
  if (!segments.is_array()) invalid_arg("join", "paths", "expected a list of strings");
  fs::path out;
  for (const Json& segment : segments) {
    if (!segment.is_string()) invalid_arg("join", "paths", "expected a list of strings");
    const auto& s = segment.get_ref<const std::string&>();
    // Appending an empty segment would add a trailing slash ("a" becomes "a/"). An absolute
    // segment discards those before it: "a", "/b" gives "/b".
    if (!s.empty()) out /= s;
  }
  std::string text = out.lexically_normal().string();
  co_return Response::json(text.empty() ? std::string(".") : text);
}

// "/a/b/" -> "/a/b": trailing separators do not name another entry.
fs::path without_trailing_separator(const std::string& s) {
  // Stops at one character so that "/" stays the root: "//" becomes "/", not an empty path.
  std::string t = s;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return fs::path(t);
}

rt::Task<Response> basename(Request request, ServiceContext&) {
  const auto path = detail::require_string(request.args, "basename", "path");
  // Without the trimming, "/a/b/" would have an empty filename instead of "b".
  std::string name = without_trailing_separator(path).filename().string();
  if (name.empty() || name == "/" || name == "..") throw ServiceError("path has no base name: " + path);
  if (auto ext = detail::optional_string(request.args, "basename", "ext"); ext && !ext->empty()) {
    const std::string e = (*ext)[0] == '.' ? *ext : "." + *ext;
    // The strict comparison keeps a name that is nothing but the extension: with ext "txt",
    // "a.txt" becomes "a" while ".txt" stays whole. The suffix may hold several dots, so "tar.gz"
    // cuts "a.tar.gz" to "a".
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) {
      name.resize(name.size() - e.size());
    }
  }
  co_return Response::json(name);
}

rt::Task<Response> dirname(Request request, ServiceContext&) {
  const auto path = detail::require_string(request.args, "dirname", "path");
  const fs::path p = without_trailing_separator(path);
  // The root needs its own test, because its parent_path is itself and so not empty. A bare "a"
  // fails the first test; "/a" passes both and gives "/".
  if (!p.has_parent_path() || p == p.root_path()) throw ServiceError("path has no parent: " + path);
  co_return Response::json(p.parent_path().string());
}

rt::Task<Response> normalize(Request request, ServiceContext&) {
  const auto path = detail::require_string(request.args, "normalize", "path");
  // Works on text alone, so links are not followed: "a/./b/../c/" gives "a/c/", trailing slash
  // kept. Only an empty input normalizes to empty text, answered as ".".
  std::string text = fs::path(path).lexically_normal().string();
  co_return Response::json(text.empty() ? std::string(".") : text);
}

}  // namespace

void register_path(Registry& registry) {
  // The part after the bar is repeated as the command name in each handler's argument errors, so a
  // renamed command needs both changed.
  registry.add("plugin:path|resolve_directory", resolve_directory);
  registry.add("plugin:path|join", join);
  registry.add("plugin:path|basename", basename);
  registry.add("plugin:path|dirname", dirname);
  registry.add("plugin:path|normalize", normalize);
}

}  // namespace harkwell::services

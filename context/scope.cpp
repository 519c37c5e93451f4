#include "context/scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace harkwell::context {
namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Wildcard matching with one backtrack point, in work proportional to the pattern's length
// times the text's: `is_star(p)` says whether pattern item p matches any run of text items,
// `matches(p, t)` whether it matches text item t alone.
template <class IsStar, class Matches>
bool match_with_stars(std::size_t pattern_size, std::size_t text_size, IsStar is_star, Matches matches) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text_size) {
    if (p < pattern_size && !is_star(p) && matches(p, t)) {
      ++p;
      ++t;
    } else if (p < pattern_size && is_star(p)) {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern_size && is_star(p)) ++p;
  return p == pattern_size;
}

// '*' matches any run of characters and, where `question_mark` is set, '?' any one character.
bool glob_match(std::string_view pattern, std::string_view text, bool question_mark) {
  return match_with_stars(
      pattern.size(), text.size(), [&](std::size_t p) { return pattern[p] == '*'; },
      [&](std::size_t p, std::size_t t) { return pattern[p] == text[t] || (question_mark && pattern[p] == '?'); });
}

bool component_match(std::string_view pattern, std::string_view text) { return glob_match(pattern, text, true); }

// "**" matches any run of components, as '*' does characters. A final "**" stands for what
// is below, so it needs at least one component: the pattern must then match the path without
// its last component, with that "**" taking any run (none included).
bool components_match(const std::vector<std::string_view>& pat, const std::vector<std::string_view>& txt) {
  std::size_t end = txt.size();
  if (!pat.empty() && pat.back() == "**") {
    if (end == 0) return false;
    --end;
  }
  return match_with_stars(
      pat.size(), end, [&](std::size_t p) { return pat[p] == "**"; },
      [&](std::size_t p, std::size_t t) { return component_match(pat[p], txt[t]); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An owned descriptor of a folder reached so far (-1: the path went past what exists).
struct Dir {
  int fd = -1;
  explicit Dir(int f = -1) : fd(f) {}
  Dir(Dir&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Dir& operator=(Dir&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> link_at(int dir, const char* name) {
  std::string out(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir, name, out.data(), out.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return out;
    }
    out.resize(out.size() * 2);
  }
}

// The path the kernel would reach: component by component, every link (dangling ones
// too) replaced by its target before the next ".." applies. Missing components are
// taken as they stand. nullopt for a relative path or a link loop. Each step looks one
// name up in the folder reached before, and ".." goes up from that folder's descriptor, so
// the work grows with the number of components alone (a link starts over with its target).
std::optional<fs::path> real_path(const fs::path& path, int depth = 0) {
  if (!path.is_absolute() || depth > 40) return std::nullopt;
  std::vector<fs::path> parts;
  for (auto it = ++path.begin(); it != path.end(); ++it) parts.push_back(*it);
  std::string current = "/";
  // The deepest existing folder reached, and how many components past it `current` goes.
  Dir dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::size_t missing = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (current == "/") continue;
      current.erase(std::max<std::size_t>(current.rfind('/'), 1));
      if (missing > 0) {
        --missing;
      } else {
        // current holds no link: the folder's own parent is the one named.
        dir = Dir(dir.fd >= 0 ? ::openat(dir.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
        if (dir.fd < 0) dir = Dir(::open(current.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      }
      continue;
    }
    struct stat st;
    if (missing == 0 && dir.fd >= 0 && ::fstatat(dir.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        auto link = link_at(dir.fd, part.c_str());
        if (!link) return std::nullopt;
        fs::path target = *link;
        if (target.is_relative()) target = fs::path(current) / target;
        for (std::size_t j = i + 1; j < parts.size(); ++j) target /= parts[j];
        return real_path(target, depth + 1);
      }
      if (S_ISDIR(st.st_mode)) {
        dir = Dir(::openat(dir.fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      } else {
        missing = 1;
      }
    } else {
      ++missing;
    }
    if (current.size() > 1) current += '/';
    current += part.native();
  }
  return fs::path(current);
}

std::optional<std::string> resolved(const fs::path& path) {
  auto real = real_path(path);
  if (!real) return std::nullopt;
  return real->generic_string();
}

bool matches_any(const std::vector<std::string>& entries, const AppDirs& dirs, const std::string& path) {
  for (const auto& entry : entries) {
    auto expanded = expand_folder_variable(entry, dirs);
    if (expanded && path_pattern_match(*expanded, path)) return true;
  }
  return false;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view text) { return glob_match(pattern, text, false); }

bool path_pattern_match(std::string_view pattern, std::string_view path) {
  return components_match(split_components(pattern), split_components(path));
}

std::optional<std::string> expand_folder_variable(std::string_view pattern, const AppDirs& dirs) {
  if (pattern.empty() || pattern[0] != '$') return std::string(pattern);
  auto end = pattern.find('/');
  auto name = pattern.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
  const fs::path* folder = nullptr;
  if (name == "APPLOCALDATA") folder = &dirs.local_data;
  else if (name == "APPCONFIG") folder = &dirs.config;
  else if (name == "APPDATA") folder = &dirs.data;
  else if (name == "APPCACHE") folder = &dirs.cache;
  else if (name == "APPLOG") folder = &dirs.log;
  else if (name == "RESOURCE") folder = &dirs.resource;
  if (!folder) return std::nullopt;
  auto base = resolved(*folder);
  if (!base) return std::nullopt;
  if (end == std::string_view::npos) return *base;
  std::string out = *base == "/" ? "" : *base;
  out += pattern.substr(end);
  return out;
}

bool path_in_scope(const std::vector<std::string>& allow, const std::vector<std::string>& deny, const AppDirs& dirs,
                   const fs::path& path) {
  auto normal = resolved(path);
  if (!normal) return false;
  return matches_any(allow, dirs, *normal) && !matches_any(deny, dirs, *normal);
}

std::optional<UrlParts> parse_url(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u <= 0x20 || u == 0x7F) return std::nullopt;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  for (char c : parts.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  auto rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    parts.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (host.empty()) return std::nullopt;
  parts.host = lower(host);
  for (char c : parts.host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != '[' && c != ']' &&
        c != ':') {
      return std::nullopt;
    }
  }
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) return std::nullopt;
    parts.port = value;
  } else if (parts.scheme == "https" || parts.scheme == "wss") {
    parts.port = 443;
  } else if (parts.scheme == "http" || parts.scheme == "ws") {
    parts.port = 80;
  }
  return parts;
}

bool url_pattern_match(std::string_view pattern, std::string_view url) {
  auto p = parse_url(pattern);
  auto u = parse_url(url);
  if (!p || !u) return false;
  if (p->scheme != u->scheme || p->host != u->host || p->port != u->port) return false;
  if (p->path != "/" && !wildcard_match(p->path, u->path)) return false;
  if (p->query && !(u->query && wildcard_match(*p->query, *u->query))) return false;
  if (p->fragment && !(u->fragment && wildcard_match(*p->fragment, *u->fragment))) return false;
  return true;
}

}  // namespace harkwell::context

#include "context/settings.h"

#include "platform/json/nesting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <utility>

namespace harkwell::context {
namespace {

struct TextKey {
  const char* name;
  std::string Settings::*field;
};

constexpr TextKey kTextKeys[] = {
    {"auth_url", &Settings::auth_url},
    {"auth_public_key", &Settings::auth_public_key},
    {"sign_in_redirect_url", &Settings::sign_in_redirect_url},
    {"terms_url", &Settings::terms_url},
    {"privacy_url", &Settings::privacy_url},
    {"calendar_token_url", &Settings::calendar_token_url},
    {"calendar_events_url", &Settings::calendar_events_url},
    {"calendar_scope", &Settings::calendar_scope},
    {"google_client_id", &Settings::google_client_id},
    {"google_client_secret", &Settings::google_client_secret},
    {"model_bucket_url", &Settings::model_bucket_url},
    {"contact_email", &Settings::contact_email},
};
constexpr const char* kHostsKey = "meeting_link_hosts";

std::string env_name(const char* key) {
  std::string name = "HARKWELL_";
  for (const char* p = key; *p; ++p) name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  return name;
}

std::vector<std::string> split_hosts(const std::string& text) {
  std::vector<std::string> hosts;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    auto first = item.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    auto last = item.find_last_not_of(" \t");
    hosts.push_back(item.substr(first, last - first + 1));
  }
  return hosts;
}


constexpr const char* kExpectedDocument = "a JSON object of settings like settings.example.json";
constexpr std::int64_t kMaxSettingsBytes = 1 << 20;

// What a JSON value is, in the words of the settings' messages (never the value itself).
std::string kind_of(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::string: return "a text";
    case nlohmann::json::value_t::boolean: return "true or false";
    case nlohmann::json::value_t::null: return "null";
    default: return "a number";
  }
}

// 1-based line and column where the parser stopped: its own figures from the message, else
// counted up to the byte it names.
std::pair<std::size_t, std::size_t> line_and_column(const std::string& text, const std::string& what,
                                                    std::size_t byte) {
  std::size_t line = 0, column = 0;
  if (std::sscanf(what.c_str(), "%*[^]]] parse error at line %zu, column %zu", &line, &column) == 2) {
    return {line, column};
  }
  line = 1;
  column = 0;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// The parser's reason without its position (ours is given) and without the text it last
// read, which may be part of a secret.
std::string syntax_reason(std::string what) {
  std::string reason = "not valid JSON";
  const auto start = what.find("syntax error");
  if (start == std::string::npos) return reason;
  std::string_view rest = std::string_view(what).substr(start);
  const auto last_read = rest.find("; last read");
  reason += " (" + std::string(rest.substr(0, last_read));
  if (last_read != std::string_view::npos) {
    const auto expected = rest.rfind("; expected ");
    if (expected != std::string_view::npos && expected > last_read && rest.size() - expected < 48) {
      reason += std::string(rest.substr(expected));
    }
  }
  return reason + ")";
}

// The file's text. Only a regular file is read: a FIFO or a device would keep the start-up
// waiting, a folder reads as an error nobody understands. Opened without blocking, then checked.
std::string settings_text(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw SettingsError("cannot read " + file.string() + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw SettingsError(file.string() + " is not a regular file; expected " + kExpectedDocument);
  }
  if (st.st_size > kMaxSettingsBytes) {
    throw SettingsError(file.string() + " is larger than 1 MiB; expected " + kExpectedDocument);
  }
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SettingsError("cannot read " + file.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxSettingsBytes) {
      throw SettingsError(file.string() + " is larger than 1 MiB; expected " + kExpectedDocument);
    }
  }
  return text;
}

}  // namespace

Settings load_settings(const std::filesystem::path& config_dir, const SettingsEnv& env) {
  Settings settings;
  bool hosts_set = false;
  const auto file = config_dir / "settings.json";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    const std::string text = settings_text(file);
    if (json::nesting_depth(text) > json::kMaxOutsideDepth) {
      throw SettingsError(file.string() + " nests deeper than " + std::to_string(json::kMaxOutsideDepth) +
                          " levels; expected " + kExpectedDocument);
    }
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
    } catch (const nlohmann::json::parse_error& e) {
      const auto [line, column] = line_and_column(text, e.what(), e.byte);
      throw SettingsError(file.string() + ", line " + std::to_string(line) + ", column " + std::to_string(column) +
                          ": " + syntax_reason(e.what()) + "; expected " + kExpectedDocument);
    }
    if (!doc.is_object()) {
      throw SettingsError(file.string() + " is not a JSON object (it holds " + kind_of(doc) + "); expected " +
                          kExpectedDocument);
    }
    for (const auto& [name, value] : doc.items()) {
      bool known = name == kHostsKey;
      for (const auto& key : kTextKeys) known = known || name == key.name;
      if (!known) settings.unknown_keys.push_back(name);
    }
    for (const auto& key : kTextKeys) {
      auto it = doc.find(key.name);
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) {
        throw SettingsError(file.string() + ": `" + key.name + "` must be a text (in double quotes), not " +
                            kind_of(*it));
      }
      settings.*key.field = it->get<std::string>();
    }
    if (auto it = doc.find(kHostsKey); it != doc.end() && !it->is_null()) {
      bool ok = it->is_array();
      if (ok) {
        for (const auto& host : *it) ok = ok && host.is_string();
      }
      if (!ok) {
        throw SettingsError(file.string() + ": `" + kHostsKey + "` must be a list of texts, like " +
                            "[\"meet.google.com\", \"zoom.us\"], not " +
                            (it->is_array() ? std::string("a list holding other values") : kind_of(*it)));
      }
      settings.meeting_link_hosts = it->get<std::vector<std::string>>();
      hosts_set = true;
    }
  }
  for (const auto& key : kTextKeys) {
    if (auto value = env(env_name(key.name))) settings.*key.field = *value;
  }
  if (auto value = env(env_name(kHostsKey))) {
    settings.meeting_link_hosts = split_hosts(*value);
    hosts_set = true;
  }
  if (!hosts_set) settings.meeting_link_hosts = kDefaultMeetingLinkHosts;
  return settings;
}

Settings load_settings(const std::filesystem::path& config_dir) {
  SettingsEnv env = [](const std::string& name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name.c_str())) return std::string(value);
    return std::nullopt;
  };
  return load_settings(config_dir, env);
}

nlohmann::json public_settings_json(const Settings& settings) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& key : kTextKeys) out[key.name] = settings.*key.field;
  out[kHostsKey] = settings.meeting_link_hosts;
  return out;
}

}  // namespace harkwell::context

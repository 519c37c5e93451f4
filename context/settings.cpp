#include "context/settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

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

}  // namespace

Settings load_settings(const std::filesystem::path& config_dir, const SettingsEnv& env) {
  Settings settings;
  const auto file = config_dir / "settings.json";
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw SettingsError("cannot read " + file.string());
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    if (doc.is_discarded() || !doc.is_object()) {
      throw SettingsError(file.string() + " is not a JSON object");
    }
    for (const auto& key : kTextKeys) {
      auto it = doc.find(key.name);
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) throw SettingsError(file.string() + ": `" + key.name + "` must be a text");
      settings.*key.field = it->get<std::string>();
    }
    if (auto it = doc.find(kHostsKey); it != doc.end() && !it->is_null()) {
      bool ok = it->is_array();
      if (ok) {
        for (const auto& host : *it) ok = ok && host.is_string();
      }
      if (!ok) throw SettingsError(file.string() + ": `" + kHostsKey + "` must be a list of texts");
      settings.meeting_link_hosts = it->get<std::vector<std::string>>();
    }
  }
  for (const auto& key : kTextKeys) {
    if (auto value = env(env_name(key.name))) settings.*key.field = *value;
  }
  if (auto value = env(env_name(kHostsKey))) settings.meeting_link_hosts = split_hosts(*value);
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

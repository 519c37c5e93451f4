// The external addresses and keys, read at start-up from settings.json in the
// configuration folder; every key can be overridden by the variable HARKWELL_<KEY>.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace harkwell::context {

// The hosts of Google Meet, Zoom, Microsoft Teams, Webex and GoToMeeting, in that order:
// the meeting links the calendar keeps when meeting_link_hosts is not set. The only copy: the
// page gets the list, this one or the person's, with the public settings.
inline const std::vector<std::string> kDefaultMeetingLinkHosts = {"meet.google.com", "zoom.us", "teams.microsoft.com",
                                                                  "webex.com", "gotomeeting.com"};

struct Settings {
  std::string auth_url;              // hosted authentication service
  std::string auth_public_key;       // its public API key
  std::string sign_in_redirect_url;  // the page the sign-in returns through
  std::string terms_url;
  std::string privacy_url;
  std::string calendar_token_url;    // OAuth token endpoint (refresh-token grant)
  std::string calendar_events_url;   // primary calendar's event listing
  std::string calendar_scope;        // the read-only calendar scope asked for at sign-in
  std::string google_client_id;
  std::string google_client_secret;  // the page renews calendar tokens with it; never logged or shown
  // HARKWELL_MEETING_LINK_HOSTS: comma-separated. Unset: kDefaultMeetingLinkHosts.
  std::vector<std::string> meeting_link_hosts;
  std::string model_bucket_url;      // https origin serving the model archives
  std::string contact_email;
  // Keys of settings.json that name no setting (a misspelling is otherwise silently
  // ignored), in sorted order. Values are not kept.
  std::vector<std::string> unknown_keys;
};

// Names a key and the file or variable; never a value.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using SettingsEnv = std::function<std::optional<std::string>(const std::string& name)>;

// A missing settings.json leaves every value empty. Throws SettingsError for a file that
// cannot be read or parsed, or a key of the wrong type.
Settings load_settings(const std::filesystem::path& config_dir);
Settings load_settings(const std::filesystem::path& config_dir, const SettingsEnv& env);

// The values the pages receive (window.__DESKTOP__.settings). The client secret is among
// them because the page itself renews the calendar provider's tokens; it is never logged.
nlohmann::json public_settings_json(const Settings& settings);

}  // namespace harkwell::context

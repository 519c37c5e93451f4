// Which framework commands ("plugin:<service>|<command>") pages may call, and the
// scopes of paths and URLs those services may touch for them.
#pragma once

#include "context/app_dirs.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harkwell::context {

struct GrantOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url_pattern;  // Remote only
};

struct CommandGrant {
  GrantOrigin origin;
  std::vector<std::string> windows;  // window-label patterns, "*" for every label
  std::optional<std::uint64_t> scope_key;
};

struct ServiceScope {
  std::vector<nlohmann::json> allow;  // objects of one member: "url" or "path"
};

struct CapabilityTable {
  std::map<std::string, std::vector<CommandGrant>> grants;  // 191 keys, byte order
  std::map<std::uint64_t, ServiceScope> command_scopes;     // 1-4: the HTTP commands
  std::map<std::string, ServiceScope> global_scopes;        // "fs", "opener"
};

inline constexpr const char* kAssetOrigin = "asset://localhost";
inline constexpr const char* kStoreService = "store";                 // the key-value store
inline constexpr const char* kFrameworkVersionCommand = "framework_version";  // of the `app` service

// model_bucket_url: the model archives' host; its https origin (no path) is the one
// entry of the HTTP scope. Anything but an https URL leaves that scope empty.
CapabilityTable build_capability_table(std::string_view model_bucket_url);

// "https://host[:port]" of an https URL; nullopt for anything else.
std::optional<std::string> https_origin(std::string_view url);

struct PageOrigin {
  bool local = true;  // one of our own pages
  std::string url;    // the page's address (remote pages)
};

struct AccessDecision {
  enum class Kind {
    Application,  // not "plugin:": the application's own command, never checked
    Admitted,
    Refused,
  };
  Kind kind = Kind::Refused;
  std::vector<const CommandGrant*> grants;  // the admitting grants
  std::string refusal;                      // "Command <key> not allowed by ACL"

  bool allowed() const { return kind != Kind::Refused; }
  std::vector<std::uint64_t> scope_keys() const;
};

AccessDecision check_access(const CapabilityTable& table, std::string_view key, std::string_view window_label,
                            const PageOrigin& origin);

// "Command <key> not found": an admitted key that no service handles.
std::string command_not_found(std::string_view key);

// Scope checks of admitted calls: nullopt when allowed, else the service's refusal text.
// The HTTP check uses the admitting grants' command scopes with the service's global one.
std::optional<std::string> check_http_url(const CapabilityTable& table, const std::vector<std::uint64_t>& scope_keys,
                                          std::string_view url);
// The command-scope key of an HTTP command ("fetch", ...); nullopt for other names. Downloads
// are held to fetch's scope.
std::optional<std::uint64_t> http_command_scope_key(std::string_view command);
// path: absolute, as the service would touch it.
std::optional<std::string> check_fs_path(const CapabilityTable& table, const AppDirs& dirs,
                                         const std::filesystem::path& path);
std::optional<std::string> check_opener_url(const CapabilityTable& table, std::string_view url);

}  // namespace harkwell::context

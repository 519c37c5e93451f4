/*
 * Decides which service commands a page may call and which paths and URLs those calls may touch.
 * build_capability_table turns the two static command lists into grants by key, and adds the
 * scopes. check_access then picks the grants that fit a call's key, window and page origin. For
 * HTTP calls the scope keys of those grants go on to check_http_url, while the path and opener
 * checks read their service's global scope straight from the table. Whatever matches no grant or
 * no scope entry is refused, except that keys without the "plugin:" prefix skip the grants
 * altogether.
 */
#include "context/capabilities.h"

#include "context/config.h"
#include "context/mailto.h"
#include "context/scope.h"

#include <initializer_list>

namespace harkwell::context {
namespace {

// The initializer_list only views its strings' array and does not own it. That array lives as long
// as the namespace-scope tables below; an entry built inside a function must not be copied out of
// it.
struct ServiceCommands {
  const char* service;
  std::initializer_list<const char*> commands;
};

// Commands that pages of the UI windows ("main", "notification") may call.
const ServiceCommands kUiWindowCommands[] = {
    {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version",
             kFrameworkVersionCommand}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"deep-link", {"get_current"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs", {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
            "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
            "seek", "size", "stat", "truncate", "unwatch", "watch", "write", "write_file", "write_text_file"}},
    {"http", {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
              "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
              "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
              "set_text", "text"}},
    {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                      "register_action_types", "register_listener", "remove_active", "request_permission",
                      "show"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
              "resolve_directory"}},
    {"resources", {"close"}},
    {"sql", {"close", "execute", "load", "select"}},
    {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
              "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"upload", {"download", "upload"}},
    {"webview", {"create_webview", "create_webview_window", "get_all_webviews", "internal_toggle_devtools",
                 "webview_close", "webview_hide", "webview_position", "webview_size"}},
    {"window", {"available_monitors", "close", "create", "current_monitor", "cursor_position", "destroy",
                "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
                "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
                "scale_factor", "set_focus", "show", "start_dragging", "theme", "title", "toggle_maximize",
                "unminimize"}},
};

// Commands that our own pages in any window may call.
const ServiceCommands kAllWindowCommands[] = {
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {kStoreService, {"allow_save", "allow_sync", "clear_autosave", "deny_save", "deny_sync", "destroy",
                     "get_default_save_strategy", "get_save_strategy", "get_store_collection_path",
                     "get_store_ids", "get_store_path", "get_store_state", "load", "patch", "save", "save_all",
                     "save_all_now", "save_now", "save_some", "save_some_now", "set_autosave",
                     "set_save_strategy", "set_store_collection_path", "set_store_options", "unload"}},
};

// The HTTP commands and their command-scope keys.
const std::pair<const char*, std::uint64_t> kHttpScopeKeys[] = {
    {"fetch", 1}, {"fetch_cancel", 2}, {"fetch_read_body", 3}, {"fetch_send", 4}};

// The one place that forms table keys, for example "plugin:fs|read". check_access looks up the
// caller's key as it stands, so both sides must agree byte for byte.
std::string key_of(const char* service, const char* command) {
  return std::string("plugin:") + service + "|" + command;
}

// Commands of other services get nullopt, so their grants carry no scope key. An HTTP command
// added to kUiWindowCommands also needs an entry in kHttpScopeKeys: without one its grant has no
// key, and check_http_url finds no allowed URL for it in the table built here.
std::optional<std::uint64_t> http_scope_key(std::string_view service, std::string_view command) {
  if (service != "http") return std::nullopt;
  for (const auto& [name, key] : kHttpScopeKeys) {
    if (command == name) return key;
  }
  return std::nullopt;
}

// A null scope gives an empty list, so callers can pass the result of global_scope unchecked.
// Entries that lack the member, or hold something other than a string there, are skipped and
// therefore allow nothing.
std::vector<std::string> allowed_values(const ServiceScope* scope, const char* member) {
  std::vector<std::string> out;
  if (!scope) return out;
  for (const auto& entry : scope->allow) {
    if (auto it = entry.find(member); it != entry.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

// Uses find rather than operator[], since the table is const and a missing service must stay
// distinguishable. The pointer refers into the table and is good only while that entry exists.
const ServiceScope* global_scope(const CapabilityTable& table, const char* service) {
  auto it = table.global_scopes.find(service);
  return it == table.global_scopes.end() ? nullptr : &it->second;
}

}  // namespace

std::optional<std::string> https_origin(std::string_view url) {
  auto parts = parse_url(url);
  if (!parts || parts->scheme != "https") return std::nullopt;
  std::string origin = "https://" + parts->host;
  if (parts->port != 443) origin += ":" + std::to_string(parts->port);
  return origin;
}

CapabilityTable build_capability_table(std::string_view model_bucket_url) {
  CapabilityTable table;
  const std::vector<std::string> ui_windows = {kMainWindow, kNotificationWindow};
  for (const auto& group : kUiWindowCommands) {
    for (const char* command : group.commands) {
      // Both grants below share this key, so a command keeps the same URL scope whether a local or
      // a remote page calls it.
      auto scope_key = http_scope_key(group.service, command);
      auto& grants = table.grants[key_of(group.service, command)];
      grants.push_back({{GrantOrigin::Kind::Local, {}}, ui_windows, scope_key});
      // A grant has one origin kind, so pages served from the asset origin need their own entry
      // beside the local one. They are held to the same two windows.
      grants.push_back({{GrantOrigin::Kind::Remote, kAssetOrigin}, ui_windows, scope_key});
    }
  }
  for (const auto& group : kAllWindowCommands) {
    for (const char* command : group.commands) {
      // The event commands stand in both lists, so this appends to their existing grants instead
      // of replacing them. A local page in the main window calling "plugin:event|listen" is thus
      // admitted by two grants, while one in some other window is admitted by the "*" grant alone.
      // No remote grant is made here, so remote pages get no store commands.
      table.grants[key_of(group.service, command)].push_back({{GrantOrigin::Kind::Local, {}}, {"*"}, std::nullopt});
    }
  }

  ServiceScope bucket;
  if (auto origin = https_origin(model_bucket_url)) bucket.allow.push_back({{"url", *origin}});
  // Each of the four keys gets its own copy of the same scope. If the bucket address was not https
  // the copies are empty, and check_http_url then refuses every URL.
  for (const auto& [name, key] : kHttpScopeKeys) table.command_scopes[key] = bucket;

  ServiceScope fs;
  // The folder variables stay unexpanded in the table. check_fs_path supplies the actual folders
  // with each check, so the table can be built without knowing them.
  for (const char* path : {"$APPLOCALDATA", "$APPLOCALDATA/**", "$APPLOCALDATA/**/*", "$RESOURCE/**"}) {
    fs.allow.push_back({{"path", path}});
  }
  table.global_scopes["fs"] = std::move(fs);
  ServiceScope opener;
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"}) opener.allow.push_back({{"url", url}});
  table.global_scopes["opener"] = std::move(opener);
  return table;
}

// Grants without a key are passed over. For "plugin:http|fetch" from a local page in the main
// window, one grant fits and the result is {1}.
std::vector<std::uint64_t> AccessDecision::scope_keys() const {
  std::vector<std::uint64_t> keys;
  for (const auto* grant : grants) {
    if (grant->scope_key) keys.push_back(*grant->scope_key);
  }
  return keys;
}

AccessDecision check_access(const CapabilityTable& table, std::string_view key, std::string_view window_label,
                            const PageOrigin& origin) {
  // Starts as Refused, so a path through this function that sets no kind denies the call.
  AccessDecision decision;
  if (key.substr(0, 7) != "plugin:") {
    decision.kind = AccessDecision::Kind::Application;
    return decision;
  }
  if (auto it = table.grants.find(std::string(key)); it != table.grants.end()) {
    for (const auto& grant : it->second) {
      // A local grant asks only whether the page is ours and ignores its URL. A remote grant
      // demands that the page is not local before matching the pattern, so no grant fits both
      // kinds of page.
      bool origin_fits = grant.origin.kind == GrantOrigin::Kind::Local
                             ? origin.local
                             : !origin.local && url_pattern_match(grant.origin.url_pattern, origin.url);
      if (!origin_fits) continue;
      for (const auto& pattern : grant.windows) {
        if (wildcard_match(pattern, window_label)) {
          // The decision keeps pointers into the table, not copies. The table must outlive the
          // decision and its grants must not change meanwhile. The search goes on to later grants,
          // because scope_keys needs every one that admits the call.
          decision.grants.push_back(&grant);
          // One matching label is enough; going on could list the same grant twice.
          break;
        }
      }
    }
  }
  if (decision.grants.empty()) {
    decision.refusal = "Command " + std::string(key) + " not allowed by ACL";
    return decision;
  }
  decision.kind = AccessDecision::Kind::Admitted;
  return decision;
}

std::string command_not_found(std::string_view key) { return "Command " + std::string(key) + " not found"; }

// The allowed URLs are the union of the service's global scope and the scopes behind the given
// keys, so an extra key can only widen the result. A key without a scope adds nothing, and an
// empty union refuses every URL.
std::optional<std::string> check_http_url(const CapabilityTable& table, const std::vector<std::uint64_t>& scope_keys,
                                          std::string_view url) {
  std::vector<std::string> allow = allowed_values(global_scope(table, "http"), "url");
  for (auto key : scope_keys) {
    auto it = table.command_scopes.find(key);
    if (it == table.command_scopes.end()) continue;
    auto more = allowed_values(&it->second, "url");
    allow.insert(allow.end(), more.begin(), more.end());
  }
  for (const auto& pattern : allow) {
    if (url_pattern_match(pattern, url)) return std::nullopt;
  }
  return "url not allowed on the configured scope: " + std::string(url);
}

std::optional<std::uint64_t> http_command_scope_key(std::string_view command) {
  return http_scope_key("http", command);
}

std::optional<std::string> check_fs_path(const CapabilityTable& table, const AppDirs& dirs,
                                         const std::filesystem::path& path) {
  // The empty second list means there are no deny patterns: a path is refused only because no
  // allow pattern covers it.
  if (path_in_scope(allowed_values(global_scope(table, "fs"), "path"), {}, dirs, path)) return std::nullopt;
  return "forbidden path: " + path.string();
}

std::optional<std::string> check_opener_url(const CapabilityTable& table, std::string_view url) {
  // The scope admits every mail link; one that makes the mail client attach a local file is not.
  if (mailto_attaches_file(url)) return "Not allowed to open url " + std::string(url);
  for (const auto& pattern : allowed_values(global_scope(table, "opener"), "url")) {
    if (wildcard_match(pattern, url)) return std::nullopt;
  }
  return "Not allowed to open url " + std::string(url);
}

}  // namespace harkwell::context

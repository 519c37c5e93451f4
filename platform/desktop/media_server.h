// The recordings' address for the engine's media player, which plays only http(s) and blob
// addresses (not our own schemes): a small HTTP server on 127.0.0.1 that serves the files of
// one folder by name, with byte ranges, so a player streams what it plays instead of reading
// the whole file.
//
// Nobody else gets in: every address carries a random token made for this run (256 bits),
// requests must name this server by its loopback address (Host), and each file passes the
// folder check and the given scope (the same check the asset scope makes) at every request.
// Requests are judged on their head and carry no body; a connection serves one request,
// which must be in within the request deadline (see loopback_listener.h). A recording is
// opened once per request, without following a link, and served only when it is a regular
// file.
// The server starts with the first address asked for, on its own thread, and ends with this
// object (the application's states go when it ends). Thread-safe.
#pragma once

#include "platform/io/fd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace harkwell::desktop {

class MediaServer {
 public:
  using Scope = std::function<bool(const std::filesystem::path& normal_path)>;

  // folder: the only folder served (its files, not below); scope: checked on the absolute,
  // normalised path (links resolved) of every file asked for.
  // request_deadline: from a connection's accept until its request is in (shorter in tests).
  MediaServer(std::filesystem::path folder, Scope scope,
              std::chrono::milliseconds request_deadline = std::chrono::seconds(20));
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // The address of `file`, which must name a file directly in the folder that the scope
  // allows; the file need not exist yet (the player reports a missing one). Starts the
  // server when it is not running. Throws std::runtime_error when the file is refused
  // ("forbidden path: <file>") or the server cannot listen.
  std::string url_for(const std::filesystem::path& file);

  // The recording an address of this server names, opened for reading as a request opens
  // it (see above), else nullopt.
  std::optional<io::Fd> open_recording(std::string_view url) const;

  // The port while the server runs, else 0 (for tests).
  std::uint16_t port() const;

  // Exposed for tests: the file a request path "/<token>/<name>" names in `folder`, when the
  // token matches and the name is one plain file name ending in ".wav".
  static std::optional<std::filesystem::path> file_of_request(std::string_view request_path, std::string_view token,
                                                              const std::filesystem::path& folder);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace harkwell::desktop

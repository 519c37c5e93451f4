// What our listeners (the loopback servers, the single-instance socket) do when accepting a
// connection fails. Out of descriptors or memory, the connection stays queued and an accept
// again at once would fail the same way, spinning: accepting pauses for
// kPauseAfterFailedAccept, with one line for the whole episode. Any other failure concerns
// that one connection (its peer gave up: ECONNABORTED; a signal: EINTR; EPROTO...) and the
// next accept follows at once.
#pragma once

#include <cerrno>
#include <chrono>

namespace harkwell::desktop {

inline constexpr std::chrono::milliseconds kPauseAfterFailedAccept{200};

// EMFILE, ENFILE, ENOBUFS or ENOMEM: the process or the system is out of resources.
constexpr bool accept_out_of_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace harkwell::desktop

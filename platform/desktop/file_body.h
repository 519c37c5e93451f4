// A response body of our libsoup servers (the devhost's assets, the media server's
// recordings) sent from a file already opened and checked, in pieces read on a worker thread
// (GLib's task pool): a piece is added once the piece before it was written, and an unpaced
// body reads the next one meanwhile, so at most one piece waits beside the one going out
// however slowly the client reads, and neither a slow disk nor a large file holds up the
// server's thread. The name the file was opened by is never used
// again. Runs in the server's thread-default main context; the body's state ends with the
// exchange.
#pragma once

#include "platform/io/fd.h"

#include <libsoup/soup.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace harkwell::desktop {

struct BodyPace {
  std::size_t first_share;  // the first piece
  std::size_t piece;        // each later piece
  unsigned pause_ms = 0;    // from a piece written until the next is read (none read ahead)
};

// Sends `length` bytes of `file` from `offset` as the body of `msg`, whose status and headers
// are set; sets its Content-Length. A file that ends early ends the body early.
void send_file_body(SoupServerMessage* msg, std::shared_ptr<const io::Fd> file, std::uint64_t offset,
                    std::uint64_t length, BodyPace pace);

}  // namespace harkwell::desktop

// SocketLimits - the named bounds of the OS layer's sockets, with the reason for each.
//
// Neither a slow handler nor a client that pipelines without reading its replies may make the
// server's memory grow without bound: reading from a connection pauses while either limit holds.
#pragma once

#include <chrono>
#include <cstddef>

namespace smtp::os {

struct SocketLimits {
  // Reading pauses while this much received text waits for GetData; GetData resumes it. It bounds
  // a session's two arrival buffers (the one read into, the one last fetched): 128 KiB still
  // takes a fast sender's text in two reads of readChunk per round.
  size_t maxUnreadInput = size_t{128} << 10;
  // Reading pauses while this much output waits for a peer that does not read it; resumes once
  // the output has drained to half of it.
  size_t maxPendingOutput = size_t{1} << 20;
  // Room made for each read from the kernel.
  size_t readChunk = size_t{64} << 10;
  // A closed connection's output gets this long to reach the peer; what is left then is dropped.
  std::chrono::milliseconds closeDrainTimeout{10000};
  // After the write side is shut down, what the peer still sends is read and dropped this long
  // (so unread input does not reset the connection before the last reply has arrived).
  std::chrono::milliseconds lingerTimeout{2000};
  // A listener out of descriptors waits this long before it accepts again, instead of spinning.
  std::chrono::milliseconds acceptBackoff{100};
  // Accepted connections waiting for Accept; beyond it, new clients wait in the kernel's backlog.
  size_t maxPendingRequests = 64;
};

}  // namespace smtp::os

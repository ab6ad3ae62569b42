// SocketLimits - the named bounds of the OS layer's sockets, with the reason for each.
//
// Neither a slow handler nor a client that pipelines without reading its replies may make the
// server's memory grow without bound: reading from a connection pauses while either limit holds,
// and the session stops making replies while its output is at maxPendingOutput (Socket's
// OutputFull) until it is down to half of it.
#pragma once

#include <chrono>
#include <cstddef>

namespace smtp::os {

struct SocketLimits {
  // Reading pauses while this much received text waits for GetData, and also once a read of 4 KiB
  // or more waits (so that the next is handed over as whole as it is, not copied behind it);
  // GetData resumes it. It bounds a session's two arrival buffers (the one read into, the one
  // last fetched) when small reads come one behind the other.
  size_t maxUnreadInput = size_t{128} << 10;
  // Reading pauses while this much output waits for a peer that does not read it; resumes once
  // the output has drained to half of it.
  size_t maxPendingOutput = size_t{1} << 20;
  // Room made for each read from the kernel.
  size_t readChunk = size_t{64} << 10;
  // A closed connection's output gets this long to reach the peer; what is left then (in the
  // kernel too) is dropped and the connection reset.
  std::chrono::milliseconds closeDrainTimeout{10000};
  // After the write side is shut down, what the peer still sends is read and dropped this long
  // (so unread input does not reset the connection before the last reply has arrived); while
  // the kernel still has output for the peer then, up to closeDrainTimeout.
  std::chrono::milliseconds lingerTimeout{2000};
  // A listener out of descriptors waits this long before it accepts again, instead of spinning.
  std::chrono::milliseconds acceptBackoff{100};
  // Closed connections still draining or lingering, and the memory they hold together (their
  // unsent output and the kernel's send queues): past either bound the oldest are reset, so
  // clients that do not read their replies cannot make closed sessions hold memory outside the
  // slots. 64 connections of a few hundred bytes each is a burst of ordinary closes; 16 MiB
  // is some ten clients that never read.
  size_t maxLingering = 64;
  size_t maxLingeringMemory = size_t{16} << 20;
  // Accepted connections waiting for Accept; beyond it, new clients wait in the kernel's backlog.
  size_t maxPendingRequests = 64;
};

}  // namespace smtp::os

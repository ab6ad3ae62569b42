// LingeringConnections - the closed connections still finishing on their own, bounded in total.
//
// A connection the component has closed keeps its unsent output (and the kernel its send
// queue) while it drains and lingers, outside every slot. Clients that never read could make
// that grow without bound, so the count and the memory of all of them together are bounded
// (SocketLimits::maxLingering, maxLingeringMemory): past either, the oldest are cut at once
// (reset, so the kernel lets go of their queues too).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>

namespace smtp::os {

class TcpConnection;
struct SocketLimits;

class LingeringConnections {
 public:
  // connection has just been closed and goes on finishing; the oldest are cut while the bounds
  // are passed.
  void Add(const std::shared_ptr<TcpConnection>& connection, const SocketLimits& limits);
  // Those still finishing (for diagnostics and tests).
  size_t Count();

 private:
  void Prune();

  std::deque<std::weak_ptr<TcpConnection>> connections_;  // oldest first
};

}  // namespace smtp::os

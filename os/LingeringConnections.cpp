// LingeringConnections - keeping the closed connections in order, and cutting the oldest.
#include "os/LingeringConnections.h"

#include <algorithm>

#include "os/SocketLimits.h"
#include "os/TcpConnection.h"

namespace smtp::os {

void LingeringConnections::Prune() {
  std::erase_if(connections_, [](const std::weak_ptr<TcpConnection>& weak) {
    auto connection = weak.lock();
    return !connection || connection->Finished();
  });
}

size_t LingeringConnections::Count() {
  Prune();
  return connections_.size();
}

void LingeringConnections::Add(const std::shared_ptr<TcpConnection>& connection,
                               const SocketLimits& limits) {
  Prune();
  connections_.push_back(connection);
  // What each holds only shrinks once it is closed, so the figure taken at its close is an upper
  // bound; it is taken afresh only when the sum of those passes the bound.
  auto held = [&](bool fresh) {
    size_t sum = 0;
    for (const auto& weak : connections_) {
      if (auto c = weak.lock()) sum += c->HeldWhileFinishing(fresh);
    }
    return sum;
  };
  size_t memory = held(false);
  if (memory > limits.maxLingeringMemory) memory = held(true);
  while (!connections_.empty() &&
         (connections_.size() > limits.maxLingering || memory > limits.maxLingeringMemory)) {
    if (auto oldest = connections_.front().lock()) {
      memory -= std::min(memory, oldest->HeldWhileFinishing(false));
      oldest->Cut();
    }
    connections_.pop_front();
  }
}

}  // namespace smtp::os

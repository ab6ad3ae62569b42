// PendingRequests - the table of accepted, not yet claimed connections.
#include "os/PendingRequests.h"

#include <limits>

namespace smtp::os {

// Holds each accepted socket under a number until Take hands it over or a drop closes it. Entries
// point at their source without owning it, so a source must outlive its entries or have them
// removed by DropAllFrom first. After 2147483647 the numbers start again at 1.
int32_t PendingRequests::Add(asio::ip::tcp::socket socket, RequestSource& from) {
  const int32_t id = nextID_;
  nextID_ = nextID_ == std::numeric_limits<int32_t>::max() ? 1 : nextID_ + 1;
  entries_.emplace(id, Entry{std::move(socket), &from});
  return id;
}

std::optional<asio::ip::tcp::socket> PendingRequests::Take(int32_t requestID) {
  auto it = entries_.find(requestID);
  if (it == entries_.end()) return std::nullopt;
  asio::ip::tcp::socket socket = std::move(it->second.socket);
  RequestSource* from = it->second.from;
  // Erased before Claimed runs, so a CountFrom made inside that call no longer includes this
  // entry.
  entries_.erase(it);
  from->Claimed();
  return socket;
}

std::string PendingRequests::UnixPathOf(int32_t requestID) const {
  auto it = entries_.find(requestID);
  return it == entries_.end() ? std::string() : it->second.from->UnixPath();
}

void PendingRequests::Drop(int32_t requestID) {
  auto it = entries_.find(requestID);
  if (it == entries_.end()) return;
  RequestSource* from = it->second.from;
  entries_.erase(it);  // closes it
  from->Claimed();
}

void PendingRequests::DropAllFrom(const RequestSource& from) {
  // Closes the sockets without calling Claimed, unlike Drop.
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.from == &from; });
}

size_t PendingRequests::CountFrom(const RequestSource& from) const {
  size_t count = 0;
  for (const auto& entry : entries_) count += entry.second.from == &from ? 1 : 0;
  return count;
}

}  // namespace smtp::os

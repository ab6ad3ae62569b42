// PendingRequests - accepted connections that wait for a socket control's Accept(requestID).
//
// A listener puts each new connection here and raises ConnectionRequest with its id; Accept takes
// it out. One table per platform, so any socket can accept a request of any listener.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "os/RequestSource.h"

namespace smtp::os {

class PendingRequests {
 public:
  int32_t Add(asio::ip::tcp::socket socket, RequestSource& from);
  // Removes and returns the connection of requestID; nullopt when none waits under it.
  std::optional<asio::ip::tcp::socket> Take(int32_t requestID);
  // The UNIX socket path the connection of requestID came in on ("" for TCP, or none waiting).
  std::string UnixPathOf(int32_t requestID) const;
  // Closes the connection of requestID if it still waits (nobody accepted it).
  void Drop(int32_t requestID);
  // Closes every connection that from accepted and nobody took.
  void DropAllFrom(const RequestSource& from);
  size_t CountFrom(const RequestSource& from) const;

 private:
  struct Entry {
    asio::ip::tcp::socket socket;
    RequestSource* from;
  };
  std::unordered_map<int32_t, Entry> entries_;
  int32_t nextID_ = 1;
};

}  // namespace smtp::os

// PendingRequests - accepted connections that wait for a socket control's Accept(requestID).
//
// A listener puts each new connection here and raises ConnectionRequest with its id; Accept takes
// it out. One table per platform, so any socket can accept a request of any listener.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace smtp::os {

class TcpListener;

class PendingRequests {
 public:
  int32_t Add(asio::ip::tcp::socket socket, TcpListener& from);
  // Removes and returns the connection of requestID; nullopt when none waits under it.
  std::optional<asio::ip::tcp::socket> Take(int32_t requestID);
  // Closes the connection of requestID if it still waits (nobody accepted it).
  void Drop(int32_t requestID);
  // Closes every connection that from accepted and nobody took.
  void DropAllFrom(const TcpListener& from);
  size_t CountFrom(const TcpListener& from) const;

 private:
  struct Entry {
    asio::ip::tcp::socket socket;
    TcpListener* from;
  };
  std::unordered_map<int32_t, Entry> entries_;
  int32_t nextID_ = 1;
};

}  // namespace smtp::os

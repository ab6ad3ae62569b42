// ProxyHeader - the PROXY protocol header (version 1, text, or 2, binary) that a trusted load
// balancer sends before anything of its client, read incrementally as it arrives.
//
// The header names the client's end and the end it connected to. Version 2's LOCAL command (the
// balancer's own health checks), version 1's UNKNOWN and version 2's families that are no IP
// address leave the connection's own ends in force. TLVs are skipped unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "SMTPServer/connection/Socket.h"

namespace smtp {

class ProxyHeader {
 public:
  enum class Status { Incomplete, Complete, Invalid };
  // The ends a complete header gives.
  struct Ends {
    SocketAddress Client;
    SocketAddress Server;
  };

  // Takes what of text belongs to the header and returns its length: all of text while the
  // header is incomplete, nothing past its end. Once Complete or Invalid it takes nothing more.
  size_t Feed(std::string_view text);
  Status Result() const { return status_; }
  // Complete: the ends it names, or nullopt for the connection's own.
  const std::optional<Ends>& Proxied() const { return proxied_; }
  // Invalid: which part was wrong.
  std::string_view Fault() const { return fault_; }

 private:
  size_t FeedV1(std::string_view text);
  size_t FeedV2(std::string_view text);
  void ReadLine();   // version 1's complete line
  void ReadFixed();  // version 2's 16 fixed bytes
  void ReadBlock();  // version 2's addresses, once the whole header is in
  size_t Fail(std::string_view fault, size_t used);

  enum class Version : uint8_t { Unknown, V1, V2 } version_ = Version::Unknown;
  Status status_ = Status::Incomplete;
  // Version 1: the line so far. Version 2: the fixed bytes, then the address block's first
  // addressBytes_ bytes; the rest of the header (TLVs) is only counted.
  std::string head_;
  size_t addressBytes_ = 0;
  size_t remaining_ = 0;  // version 2: bytes of the header still to come after the fixed ones
  std::optional<Ends> proxied_;
  std::string_view fault_;
};

}  // namespace smtp

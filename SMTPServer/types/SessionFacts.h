// SessionFacts - what a host is told of the session an event belongs to.
#pragma once

#include <cstdint>
#include <string>

namespace smtp {

struct SessionFacts {
  uint64_t Session = 0;  // the session's identity within the instance: 1, 2, ... as they began
  // The client's address and port: those of its PROXY header where a balancer is trusted.
  std::string ClientAddress;
  int32_t ClientPort = 0;
  std::string ServerAddress;  // where the client connected
  int32_t ServerPort = 0;
  // What the session's TLS handshake agreed on, in OpenSSL's names ("TLSv1.3",
  // "TLS_AES_256_GCM_SHA384"); both empty in a session that is not encrypted.
  std::string TlsProtocol;
  std::string TlsCipher;
  // The client certificate of the handshake: its subject (RFC 2253 form, "CN=relay.example"),
  // empty when the client sent none, and whether it verified against the client authorities.
  std::string TlsClientSubject;
  bool TlsClientVerified = false;
  std::string Greeting;   // the argument of the session's latest HELO or EHLO, as sent
  bool Extended = false;  // that greeting was EHLO
  std::string User;       // who logged in with AUTH in the session; empty when nobody did
};

}  // namespace smtp

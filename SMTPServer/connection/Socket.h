// Socket - the abstract socket control under the listener and every session slot.
//
// Guarantees the component relies on:
// - SendData text reaches the peer in call order; text handed over before Close reaches the peer
//   before the connection ends.
// - State() reads Closed only when closed (never used, or closed by Close), Connected while
//   connected, and neither for a connection whose peer has gone until Close is called on it.
// - A local Close raises no Close event, and no event of the closed connection (or of a destroyed
//   socket) is delivered after it.
// - OutputFull() holds from when the output not yet taken by the peer's side reaches the
//   socket's bound until it has drained to half of it; OutputDrained is raised then.
// - Events arrive on the component's thread through its message loop, one at a time; none is
//   raised from inside one of these calls.
// Every operation that fails throws SMTPError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "SMTPServer/connection/TlsCredentials.h"
#include "SMTPServer/types/ListenSettings.h"

namespace smtp {

// The two State values the component tests; the others say "not closed" and nothing more.
enum SocketState : int16_t {
  sckClosed = 0,
  sckListening = 2,
  sckConnected = 7,
  sckClosing = 8,  // the peer has ended the connection; Close has not been called yet
  sckError = 9,
};

// An address and port of a connection's end.
struct SocketAddress {
  std::string IP;  // in the usual text form: "127.0.0.1", "::1"
  int32_t Port = 0;
};

// What a finished TLS handshake agreed on, in the TLS library's names.
struct NegotiatedTls {
  NegotiatedTls() = default;
  NegotiatedTls(std::string protocol, std::string cipher, std::string clientSubject = {},
                bool clientVerified = false)
      : Protocol(std::move(protocol)),
        Cipher(std::move(cipher)),
        ClientSubject(std::move(clientSubject)),
        ClientVerified(clientVerified) {}

  std::string Protocol;  // "TLSv1.3"
  std::string Cipher;    // "TLS_AES_256_GCM_SHA384"
  // The client's certificate, where it sent one: its subject (RFC 2253: "CN=relay.example,O=X"),
  // and whether it verified against the server's client authorities.
  std::string ClientSubject;
  bool ClientVerified = false;
};

class SocketEvents {
 public:
  virtual ~SocketEvents() = default;
  // A client waits to be accepted (listener only).
  virtual void ConnectionRequest(int32_t requestID) { (void)requestID; }
  // Data waits to be fetched with GetData.
  virtual void DataArrival(int32_t bytesTotal) { (void)bytesTotal; }
  // The peer has ended the connection.
  virtual void Close() {}
  // Output that had reached the socket's bound has drained to half of it (or was dropped with a
  // lost connection): OutputFull() no longer holds.
  virtual void OutputDrained() {}
  // The TLS handshake begun by StartTls has finished: from now on the connection is encrypted
  // with what tls says.
  virtual void TlsStarted(const NegotiatedTls& tls) { (void)tls; }
  // The TLS handshake has failed (reason says why); the connection is of no further use.
  virtual void TlsFailed(const std::string& reason) { (void)reason; }
};

class Socket {
 public:
  virtual ~Socket() = default;

  // The port of the next Listen; stays in force across Close.
  virtual void LocalPort(int32_t port) = 0;
  // The port really listened on after Listen (the system's choice when 0 was asked for).
  virtual int32_t LocalPort() const = 0;
  // The next Listen accepts on this local address and port only.
  virtual void Bind(int16_t localPort, const std::string& localIP) = 0;
  // Starts accepting: a client that connects raises ConnectionRequest.
  virtual void Listen() = 0;
  // As Listen, on the UNIX domain socket at address.Path (see UnixListenAddress); Close stops
  // it and removes the socket file. An accepted client's RemoteAddress is {Path, 0}.
  virtual void ListenUnix(const UnixListenAddress& address) = 0;
  // The pending connection is now carried by this socket.
  virtual void Accept(int32_t requestID) = 0;
  // Queues text for the peer; it goes out in call order.
  virtual void SendData(std::string_view text) = 0;
  // Moves all received text not fetched before into data (replacing what it held).
  virtual void GetData(std::string& data) = 0;
  // Ends the connection (or stops listening) after pending output; raises no event.
  virtual void Close() = 0;
  // One of SocketState (sckClosed, sckConnected, ...).
  virtual int16_t State() const = 0;
  // Whether so much output waits for the peer that no more should be made until OutputDrained.
  virtual bool OutputFull() const = 0;
  // The peer of the connection accepted last, as it was at Accept ("" and 0 before any, or
  // when the system could no longer tell).
  virtual SocketAddress RemoteAddress() const = 0;
  // Its local end, where the client connected, likewise.
  virtual SocketAddress LocalAddress() const = 0;
  // Begins the server's side of a TLS handshake on the connection, with credentials. Text
  // received before the call and not fetched is dropped, and so is text that arrives before the
  // handshake; text handed over before the call goes out in clear first. Nothing arrives until
  // TlsStarted, and text handed over meanwhile waits for it. The result is TlsStarted or
  // TlsFailed. Called right after Accept, the connection is encrypted from its first byte.
  virtual void StartTls(std::shared_ptr<const TlsCredentials> credentials) = 0;
  // As StartTls, but nothing the client sent is dropped: handshakeStart (text fetched already,
  // the rest of the arrival that ended its clear part), then the text received and not fetched
  // and what arrives before the handshake, are the first bytes the handshake reads.
  virtual void StartTlsWith(std::shared_ptr<const TlsCredentials> credentials,
                            std::string_view handshakeStart) = 0;
};

}  // namespace smtp

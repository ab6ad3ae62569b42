// Listener - the listening socket, the admission of each client, and the greeting.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "SMTPServer/connection/InactivityTimeout.h"
#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SlotDispatch.h"
#include "SMTPServer/types/AuthSettings.h"
#include "SMTPServer/types/Properties.h"
#include "SMTPServer/types/ProxySettings.h"
#include "SMTPServer/types/TlsSettings.h"

namespace smtp {

class Listener {
 public:
  Listener(Platform& platform, SMTPServerModule& table, const Properties& props,
           const TlsSettings& tls, const AuthSettings& auth, const ProxySettings& proxy,
           InactivityTimeout& timeouts, SlotDispatch& dispatch)
      : platform_(platform),
        table_(table),
        props_(props),
        tls_(tls),
        auth_(auth),
        proxy_(proxy),
        timeouts_(timeouts),
        dispatch_(dispatch) {}

  // ServerListen - takes the properties, sets up the timers, (re)starts the listener, Startup.
  // A negative ServerPort, a Timeout that InitTimers refuses, TLS settings whose certificate
  // or key cannot be used, AUTH settings no client could use, or a trusted PROXY source that is
  // no address or network, fail before anything changes.
  void ServerListen();
  // Loads the certificate and key of the TLS settings anew for the handshakes to come; sessions
  // already encrypted keep theirs. One that cannot be used throws and keeps the old ones.
  void ReloadTls();
  // ServerClose - stops listening; open sessions go on. Then Shutdown.
  void ServerClose();
  // SMTPListen_ConnectionRequest - admits the client into a free slot, or turns it away.
  void SMTPListen_ConnectionRequest(int32_t requestID);
  // A session's handshake has ended with what it agreed on: the greeting follows implicit TLS's;
  // failed (none), the session ends as at a hang-up. Returns whether it was STARTTLS's and the
  // session is now encrypted: the protocol's reset is then due (CommandInterpreter::Upgraded).
  bool SMTPConnect_TlsResult(int16_t Index, const std::optional<NegotiatedTls>& started);
  // Text from a connection that awaits its PROXY header. Returns true when the header is
  // complete and the session has begun (greeted, or its handshake begun), with the text behind
  // the header left in Received from Handled on: the session's first input. A header found
  // malformed or too long ends the connection, unanswered and uncounted.
  bool SMTPConnect_HeaderArrival(int16_t Index);

 private:
  // StartListener - closes the sessions on slots 0 to MaxIndex silently, resets the count,
  // listens anew.
  void StartListener();
  // Whether the host decides each connection before it is a session.
  bool Gated() const;
  // The host's Connect, for a connection admitted uncounted: accepted, it is counted and
  // greeted.
  void AskConnect(int16_t Index, SessionId session);
  // SendGreeting - the three lines of the 220 reply; stops if the session ends meanwhile.
  void SendGreeting(int16_t Index, SessionId session);
  // The AUTH settings as the sessions will use them; throws for settings no client could use.
  SMTPServerModule::AuthConfig TakeAuth();
  // Whether a connection from address may send a PROXY header.
  bool Trusted(const SocketAddress& address) const;
  // The limits per client address, asked before anything else is spent on the client: its
  // count in hold, or, over a limit, the 421 line sent on socket, which the caller closes.
  bool AdmittedPerClient(Socket& socket, const SocketAddress& client, ClientHold& hold);
  // The accepted client's session begins: its header awaited, its handshake or its greeting.
  void Admit(int16_t slot);
  // The session's start after admission (and after its PROXY header, if any): Connections, then
  // the greeting, or the handshake of implicit TLS, which reads handshakeStart first.
  void Open(int16_t Index, SessionId session, std::string_view handshakeStart);
  // The client beyond the limit: the reject line on a socket of its own. The listener is not
  // touched, so clients waiting behind it are not dropped.
  void Reject(int32_t requestID);

  // A turned-away client's socket: its events are heard by nobody.
  struct RejectedSocketEvents final : SocketEvents {};

  Platform& platform_;
  SMTPServerModule& table_;
  const Properties& props_;
  const TlsSettings& tls_;
  const AuthSettings& auth_;
  const ProxySettings& proxy_;
  InactivityTimeout& timeouts_;
  SlotDispatch& dispatch_;
  RejectedSocketEvents rejectedEvents_;
};

}  // namespace smtp

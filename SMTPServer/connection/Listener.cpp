// Listener - ServerListen, StartListener, ServerClose, admission, rejection, greeting.
#include "SMTPServer/connection/Listener.h"

#include <algorithm>
#include <memory>
#include <string>

#include "SMTPServer/resources/Contact.h"
#include "SMTPServer/wire/Replies.h"

namespace smtp {

void Listener::ServerListen() {
  // Every value is checked before anything changes, whatever MaxConnection is: a refused call
  // leaves the sessions, their timers and the spool directory as they were.
  InactivityTimeout::IntervalOf(props_.Timeout);
  if (props_.ServerPort < 0) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    "ServerPort " + std::to_string(props_.ServerPort) +
                        " is negative; use 1 to 32767, or 0 for a port the system chooses");
  }
  if (const std::string problem = TlsSettingsProblem(tls_); !problem.empty()) {
    throw SMTPError(ErrorNumber::InvalidArgument, problem);
  }
  SMTPServerModule::AuthConfig auth = TakeAuth();
  std::vector<IpNetwork> proxyFrom;
  for (const std::string& source : proxy_.TrustedSources) {
    const auto network = IpNetwork::Parse(source);
    if (!network) {
      throw SMTPError(ErrorNumber::InvalidArgument, "PROXY source " + IpNetwork::Refusal(source));
    }
    proxyFrom.push_back(*network);
  }
  std::shared_ptr<const TlsCredentials> credentials;
  if (tls_.Enabled()) {
    credentials = platform_.LoadTlsCredentials(tls_);
  }
  table_.Auth = auth;
  table_.ProxyFrom = std::move(proxyFrom);
  table_.Credentials = std::move(credentials);
  table_.TlsImplicit = tls_.Mode == TlsMode::Implicit;
  table_.TlsRequired = tls_.Required;
  table_.MailPath = props_.IncommingPath;
  table_.MaxIndex = std::min(props_.MaxConnection, HighestSlot);
  timeouts_.InitTimers();
  StartListener();
  table_.Events().Startup();
}

SMTPServerModule::AuthConfig Listener::TakeAuth() {
  if (auth_.Required && !auth_.Offered) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    "AUTH is required but not offered, so no client could send mail; offer it "
                    "or do not require it");
  }
  if (auth_.Offered && !auth_.AllowedInClear && !tls_.Enabled()) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    "AUTH is offered over TLS only, and no TLS certificate is set, so no client "
                    "could log in; set a certificate, or allow AUTH in clear (test set-ups only)");
  }
  SMTPServerModule::AuthConfig config{auth_.Offered, auth_.AllowedInClear, auth_.Required, nullptr};
  if (config.Offered) config.Decoder = &platform_.Base64();
  return config;
}

void Listener::ReloadTls() {
  if (!tls_.Enabled()) {
    throw SMTPError(
        ErrorNumber::InvalidArgument,
        "TLS reload: no certificate chain file is set; the certificate stays as it was");
  }
  table_.Credentials = platform_.LoadTlsCredentials(tls_);
}

void Listener::StartListener() {
  // The count starts afresh: sessions left open above a lowered MaxIndex run on, but are no
  // longer counted, and those closed here are not counted down.
  table_.StopCounting();
  const int16_t last = std::min(table_.MaxIndex, HighestSlot);
  for (int16_t i = 0; i <= HighestSlot; ++i) {
    // A connection still awaiting its PROXY header is no session yet: it goes on every slot.
    Socket& socket = table_.SMTPConnect(i);
    if (socket.State() != sckClosed && (i <= last || table_.State(i).AwaitingHeader)) {
      socket.Close();
      table_.RetireSession(i);
    }
  }
  timeouts_.Relieved();

  Socket& listener = table_.SMTPListen();
  if (listener.State() != sckClosed) listener.Close();
  if (table_.UnixListen) {
    listener.ListenUnix(*table_.UnixListen);
    return;
  }
  listener.LocalPort(int32_t{props_.ServerPort});
  if (props_.LocalIP.size() > 1) listener.Bind(props_.ServerPort, props_.LocalIP);
  listener.Listen();
}

void Listener::ServerClose() {
  Socket& listener = table_.SMTPListen();
  if (listener.State() != sckClosed) listener.Close();
  table_.Events().Shutdown();
}

void Listener::SMTPListen_ConnectionRequest(int32_t requestID) {
  if (table_.SessionCount > table_.MaxIndex) return Reject(requestID);
  // The count can say there is room while every slot is busy (the host may set it): an open
  // session is never disturbed by an admission.
  const int16_t slot = table_.FindFreeConnection();
  if (slot == NoFreeSlot) return Reject(requestID);

  try {
    table_.SMTPConnect(slot).Accept(requestID);
    Admit(slot);
  } catch (...) {
    // Half begun (no greeting sent, no handshake or header awaited) it must not be served: its
    // text would be read as commands. It ends as at a hang-up.
    timeouts_.EndSession(slot);
    throw;
  }
}

void Listener::Admit(int16_t slot) {
  Socket& socket = table_.SMTPConnect(slot);
  if (!table_.ProxyFrom.empty()) {
    if (!Trusted(socket.RemoteAddress())) return socket.Close();
    // Neither counted nor greeted until its header is complete, which must be within the
    // session's countdown.
    table_.BeginConnection(slot);
    table_.State(slot).AwaitingHeader = true;
    timeouts_.StartTimer(slot);
    return;
  }
  // Before the host's Connect: a client over its limits costs it no call.
  ClientHold hold;
  if (!AdmittedPerClient(socket, socket.RemoteAddress(), hold)) return socket.Close();
  // A connection the host decides is no session (uncounted) until it is admitted.
  const bool gated = Gated();
  const SessionId session = gated ? table_.BeginConnection(slot) : table_.BeginSession(slot);
  table_.State(slot).AwaitingConnect = gated;
  table_.State(slot).PerClient = std::move(hold);
  // The countdown covers the handshake too: a client that never finishes it is timed out.
  timeouts_.StartTimer(slot);
  if (table_.Credentials && table_.TlsImplicit) {
    // At once, before anything is read: the client's first bytes are its handshake.
    return Open(slot, session, {});
  }
  // The greeting is the slot's own handling: a client that talks early is answered after it.
  dispatch_.Run(slot, [this, slot, session] {
    if (table_.SameSession(slot, session)) Open(slot, session, {});
  });
}

bool Listener::SMTPConnect_HeaderArrival(int16_t Index) {
  SessionState& state = table_.State(Index);
  std::string& text = table_.Received[SMTPServerModule::Slot(Index)];
  table_.SMTPConnect(Index).GetData(text);
  const size_t used = state.Header.Feed(text);
  switch (state.Header.Result()) {
    case ProxyHeader::Status::Incomplete:
      return false;  // the countdown runs on from the admission
    case ProxyHeader::Status::Invalid:
      timeouts_.EndSession(Index);  // uncounted: no Connections event
      return false;
    case ProxyHeader::Status::Complete:
      break;
  }
  state.AwaitingHeader = false;
  if (const auto& ends = state.Header.Proxied()) {
    state.Client = ends->Client;
    state.Server = ends->Server;
  }
  // Counted by the address the balancer gave, uncounted and unanswered but for the 421 when
  // over its limits.
  ClientHold hold;
  if (!AdmittedPerClient(table_.SMTPConnect(Index), state.Client, hold)) {
    timeouts_.EndSession(Index);
    return false;
  }
  state.PerClient = std::move(hold);
  state.Dialogue.Handled = used;
  state.AwaitingConnect = Gated();
  if (!state.AwaitingConnect) table_.CountSession(Index);
  timeouts_.ResetTimeout(Index);
  const SessionId session = table_.Session(Index);
  Open(Index, session, std::string_view(text).substr(used));
  if (table_.State(Index).Tls != TlsPhase::Plain) state.Dialogue.Handled = text.size();
  return table_.SameSession(Index, session);
}

bool Listener::AdmittedPerClient(Socket& socket, const SocketAddress& client, ClientHold& hold) {
  const std::shared_ptr<ClientLimitTable>& limits = table_.PerClient.Table();
  if (!limits) return true;
  const auto address = IpAddress::Parse(client.IP);
  if (!address) return true;  // no IP address (a local socket): nobody to count
  const ClientLimitTable::Admission admission = limits->Admit(*address, table_.Clock());
  if (admission.Refused) {
    std::string line;
    AppendReply(line, replies::TooManyConnections, ReplyStyle{});
    socket.SendData(line);
    return false;
  }
  if (admission.Key) hold = ClientHold(limits, *admission.Key);
  return true;
}

bool Listener::Trusted(const SocketAddress& address) const {
  // A UNIX socket's clients have no address to trust: its file's mode and owner say who may
  // connect, so they may send the header wherever any source is trusted.
  if (table_.UnixListen && address.IP == table_.UnixListen->Path) return !table_.ProxyFrom.empty();
  const auto peer = IpAddress::Parse(address.IP);
  if (!peer) return false;
  return std::any_of(table_.ProxyFrom.begin(), table_.ProxyFrom.end(),
                     [&](const IpNetwork& network) { return network.Contains(*peer); });
}

void Listener::Open(int16_t Index, SessionId session, std::string_view handshakeStart) {
  if (table_.Credentials && table_.TlsImplicit) {
    table_.State(Index).Tls = TlsPhase::Handshaking;
    // After a PROXY header what came behind it is the handshake's; at admission nothing came.
    table_.SMTPConnect(Index).StartTlsWith(table_.Credentials, handshakeStart);
    // The greeting follows the handshake (SMTPConnect_TlsResult), and so does the host's
    // Connect, which sees its result.
    if (table_.State(Index).AwaitingConnect) return;
    return dispatch_.Run(Index, [this, Index, session] {
      if (table_.SameSession(Index, session)) table_.RaiseConnections();
    });
  }
  if (table_.State(Index).AwaitingConnect) return AskConnect(Index, session);
  table_.RaiseConnections();
  SendGreeting(Index, session);
}

bool Listener::Gated() const {
  return table_.Gate && table_.Gate->AsksConnect();
}

void Listener::AskConnect(int16_t Index, SessionId session) {
  table_.Identify(Index);
  table_.Gate->AskConnect(Index, [this, Index, session] {
    if (!table_.SameSession(Index, session)) return;
    table_.State(Index).AwaitingConnect = false;
    table_.CountSession(Index);
    table_.RaiseConnections();
    SendGreeting(Index, session);
  });
}

bool Listener::SMTPConnect_TlsResult(int16_t Index, const std::optional<NegotiatedTls>& started) {
  SessionState& state = table_.State(Index);
  const TlsPhase phase = state.Tls;
  if (phase != TlsPhase::Handshaking && phase != TlsPhase::Upgrading) return false;
  if (!started) {
    timeouts_.SMTPConnect_Close(Index);  // as a hang-up: no reply
    return false;
  }
  // The one step that can fail (memory) comes before the session is encrypted: it never is with
  // its clear text's transaction still in place. Failed, the session ends as at a hang-up.
  try {
    state.Negotiated = *started;
  } catch (...) {
    timeouts_.SMTPConnect_Close(Index);
    throw;
  }
  state.Tls = TlsPhase::Encrypted;
  timeouts_.ResetTimeout(Index);
  if (phase == TlsPhase::Handshaking) {
    if (state.AwaitingConnect) {
      AskConnect(Index, table_.Session(Index));
    } else {
      SendGreeting(Index, table_.Session(Index));
    }
  }
  return phase == TlsPhase::Upgrading;
}

void Listener::SendGreeting(int16_t Index, SessionId session) {
  const std::string text = replies::Named(table_.Speaking.ServerName, replies::GreetingFirst) +
                           "\r\n" + std::string(replies::GreetingContact) +
                           std::string(resources::ContactAddress) + "\r\n" +
                           std::string(replies::GreetingLast);
  std::string lines;
  AppendReply(lines, Reply::Built(replies::GreetingCode, text), table_.State(Index).Replies);
  // A line at a time, each after its yield.
  for (std::string_view rest = lines; !rest.empty();) {
    const size_t end = rest.find("\r\n");
    if (!table_.SameSession(Index, session)) return;
    table_.SendLine(Index, rest.substr(0, end));
    rest.remove_prefix(end + 2);
  }
}

void Listener::Reject(int32_t requestID) {
  std::unique_ptr<Socket> socket = platform_.CreateSocket(rejectedEvents_);
  socket->Accept(requestID);
  // A source that may not connect at all hears nothing and makes no stress.
  if (!table_.ProxyFrom.empty() && !Trusted(socket->RemoteAddress())) return socket->Close();
  timeouts_.TurnedAway();
  if (const auto& limits = table_.PerClient.Table()) limits->TurnedAway(table_.Clock());
  std::string line;
  AppendReply(line, replies::NoMoreUser, ReplyStyle{});
  socket->SendData(line);
  socket->Close();  // the platform still delivers the line after the socket object is gone
}

}  // namespace smtp

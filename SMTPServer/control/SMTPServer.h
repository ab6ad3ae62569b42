// SMTPServer - the embeddable SMTP receiving server component.
//
// The host sets six properties, calls ServerListen, and hears everything through the events of
// SMTPServerEvents. Every call is made on the thread that created the instance, the thread that
// runs its platform's message loop; a call from another thread fails with WrongThread.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>

#include "SMTPServer/control/ControlSite.h"
#include "SMTPServer/types/AuthSettings.h"
#include "SMTPServer/types/Int16.h"
#include "SMTPServer/types/ListenSettings.h"
#include "SMTPServer/types/LoginEvents.h"
#include "SMTPServer/types/MessageEvents.h"
#include "SMTPServer/types/MessageLimits.h"
#include "SMTPServer/types/MessageStream.h"
#include "SMTPServer/types/ProxySettings.h"
#include "SMTPServer/types/ReplySettings.h"
#include "SMTPServer/types/SMTPError.h"
#include "SMTPServer/types/SMTPServerEvents.h"
#include "SMTPServer/types/StageEvents.h"
#include "SMTPServer/types/TlsSettings.h"
#include "SMTPServer/types/Variant.h"

namespace smtp {

class ClientLimitTable;
class Platform;
class PropBag;
struct PropertyInfo;
class SMTPServerModule;
class Surface;

class SMTPServer {
 public:
  // The instance's controls come from platform, which must outlive it.
  explicit SMTPServer(Platform& platform);
  // Closes the listener and every session silently; no event is raised, and events of its
  // controls still waiting in the loop are dropped.
  ~SMTPServer();
  SMTPServer(const SMTPServer&) = delete;
  SMTPServer& operator=(const SMTPServer&) = delete;

  // Connects a sink to the events; it must stay alive until disconnected or the instance goes.
  void Advise(SMTPServerEvents& sink);
  // Disconnects a sink; from the next event on it hears nothing.
  void Unadvise(SMTPServerEvents& sink);
  // Connects a sink to the message event (MessageEvents.h), beside the events above; it must
  // stay alive until disconnected or the instance goes.
  void AdviseMessages(MessageEvents& sink);
  void UnadviseMessages(MessageEvents& sink);
  // Connects the login sink (LoginEvents.h), which decides every AUTH login; there is one, and
  // advising another replaces it. It must stay alive until disconnected or the instance goes.
  // Without one, every login gets the 454 line.
  void AdviseLogins(LoginEvents& sink);
  void UnadviseLogins(LoginEvents& sink);
  // Connects the stage sink (StageEvents.h), which decides at each stage of every session;
  // there is one, and advising another replaces it. It must stay alive until disconnected or
  // the instance goes. Without one, every stage is passed as always.
  void AdviseStages(StageEvents& sink);
  void UnadviseStages(StageEvents& sink);
  // Connects the stream sink (MessageStream.h), which may take each message as it arrives; there
  // is one, and advising another replaces it. use says whether the message is still held whole.
  void AdviseStream(MessageStream& sink, StreamUse use = StreamUse::Beside);
  void UnadviseStream(MessageStream& sink);
  // Where property changes are signalled; may be null.
  void SetSite(ControlSite* site);

  // Properties. A get returns the stored value; a put stores the value as passed, signals a
  // change naming the property, and checks nothing: the value takes effect at the next
  // ServerListen (SaveMessage: at the end of the next message).
  int16_t ServerPort() const;  // listening port; 0 lets the system choose
  void ServerPort(int16_t New_ServerPort);
  int16_t Timeout() const;  // seconds without data before a session ends; 0: never
  void Timeout(int16_t New_Timeout);
  std::string IncommingPath() const;  // spool directory, ending with "/"
  void IncommingPath(const std::string& New_IncommingPath);
  int16_t MaxConnection() const;  // highest slot a session may take (capped at 31)
  void MaxConnection(int16_t New_MaxConnection);
  VBool SaveMessage() const;  // True (-1): spool files and NewMailFile; else NewMailData
  void SaveMessage(VBool New_SaveMessage);
  // A C++ convenience beside the 16-bit put: true stores True (-1), false stores False. Without
  // it SaveMessage(true) would store 1, which is not True, and leave the spool off.
  template <std::same_as<bool> Bool>
  void SaveMessage(Bool New_SaveMessage) {
    SaveMessage(ToVBool(New_SaveMessage));
  }
  std::string LocalIP() const;  // local address to listen on; empty: every address
  void LocalIP(const std::string& New_LocalIP);

  // Persistence, run by the host; none of them signals a change or starts the server.
  void UserControl_InitProperties();  // a new instance: every property gets its default
  void UserControl_ReadProperties(PropBag& PropBag);   // a saved instance: loads the six keys
  void UserControl_WriteProperties(PropBag& PropBag);  // saves all six keys, every time

  // Methods.
  void ServerListen();  // takes the properties, closes the sessions it will reuse, listens
  void ServerClose();   // stops listening; open sessions go on
  void ShowAbout();     // shows the About box and returns at once

  // The window surface the platform gave the instance; a host's designer may size it.
  Surface& UserControl();
  // The size lock, run when the instance is created and on every resize of its surface.
  void UserControl_Initialize();
  // Run by the surface on each resize: puts the size back to the fixed one.
  void UserControl_Resize();

  // Extensions beside the six properties.
  // TLS: stored as given, taken at the next ServerListen, which fails (naming the file and the
  // reason) for a certificate chain or key that cannot be used, and for TLS required without a
  // certificate (no client could send mail). No certificate: plaintext only.
  void Tls(const TlsSettings& settings);
  const TlsSettings& Tls() const;
  // Reads the certificate chain and key of Tls() anew for the handshakes to come; encrypted
  // sessions keep theirs. One that cannot be used throws SMTPError and the old one stays.
  void ReloadTlsCertificate();
  // AUTH (AuthSettings.h): stored as given, taken at the next ServerListen, which fails for
  // settings no client could use (AUTH over TLS only without a certificate, required without
  // being offered).
  void Auth(const AuthSettings& settings);
  const AuthSettings& Auth() const;
  // PROXY headers (ProxySettings.h): stored as given, taken at the next ServerListen, which
  // fails (naming it) for a trusted source that is no address or network.
  void Proxy(const ProxySettings& settings);
  const ProxySettings& Proxy() const;
  // The message size and recipient limits (MessageLimits.h): stored as given, taken at the next
  // ServerListen, which fails for a limit of 0.
  void Limits(const MessageLimits& limits);
  const MessageLimits& Limits() const;
  // The server's own part of its replies (ReplySettings.h): stored as given, taken at the next
  // ServerListen. A server name ServerNameProblem refuses throws InvalidArgument, and the
  // settings stay.
  void Replies(const ReplySettings& settings);
  const ReplySettings& Replies() const;
  // The limits per client address (ClientLimitSettings.h): the table that counts them, which
  // instances may share (one per thread of a process), so that each count is their sum; taken
  // at the next ServerListen, its settings replaceable at any time (ClientLimitTable::Replace).
  // None, the default: no limit per client.
  void PerClientLimits(std::shared_ptr<ClientLimitTable> table);
  const std::shared_ptr<ClientLimitTable>& PerClientLimits() const;
  // What the listener speaks (ListenSettings.h): stored as given, taken at the next ServerListen.
  void Listening(const ListenSettings& settings);
  const ListenSettings& Listening() const;

  // Ends every open session now with "421 Service shutting down" (4.3.2 where the session
  // negotiated enhanced status codes), as a host that stops does once its sessions have had
  // their time; a session in the middle of a handling (its message being stored) ends right
  // after it. Listening is not touched: ServerClose first.
  void EndSessions();

  // The port really listened on since the last ServerListen (the system's choice for port 0).
  int32_t ListeningPort() const;
  // The connections open now: the sessions, and those from a trusted balancer still to send
  // their PROXY header (no session yet, but their clients are connected beyond it). Counted from
  // the slots, so a Connections handler that assigns to Sessions cannot change it. A host that
  // has stopped listening has drained once it is 0.
  int32_t OpenConnections() const;

  // The session table, for diagnostics and tests.
  const SMTPServerModule& SessionTable() const;

 private:
  friend class SMTPServerDispatch;
  struct Impl;
  void CheckThread() const;
  // Starts (or stops) the cleanup of the spool directory's leftovers, as SaveMessage says.
  void WatchSpool();
  // A property by its entry in the property table, read and put as its accessors do.
  int16_t Number(const PropertyInfo& property) const;
  void Number(const PropertyInfo& property, int16_t value);
  std::string Text(const PropertyInfo& property) const;
  void Text(const PropertyInfo& property, const std::string& value);
  std::unique_ptr<Impl> impl_;
};

}  // namespace smtp

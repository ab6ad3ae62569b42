// SMTPServer - properties, methods, and the wiring of the child controls' events.
#include "SMTPServer/control/SMTPServer.h"

#include <algorithm>

#include "SMTPServer/control/PropertyTable.h"
#include "SMTPServer/control/SMTPServerImpl.h"
#include "SMTPServer/spool/FileSystem.h"

namespace smtp {

// Guards and forwards: public calls check the owning thread, then work on the shared Impl, where
// props holds the property values, events the sinks and listener the port and sessions. Named
// properties go through the property table to the Number and Text pairs, which do the thread check
// for them. A put stores first and signals afterwards, so a site that reads the property back sees
// the new value. TLS, AUTH and PROXY settings are merely stored here. The constructor sets the
// resize owner before it creates the surface, since the surface is handed those events.
SMTPServer::SMTPServer(Platform& platform) : impl_(std::make_unique<Impl>(platform)) {
  impl_->resizeEvents.owner = this;
  impl_->surface = platform.CreateSurface(SMTPServerSurface, impl_->resizeEvents);
  UserControl_Initialize();
}

// Defaulted here, where Impl is a complete type; unique_ptr could not delete it from the header.
SMTPServer::~SMTPServer() = default;

void SMTPServer::CheckThread() const {
  if (std::this_thread::get_id() != impl_->owner) {
    // Thrown before the caller has read or changed anything in Impl, so a refused call leaves the
    // instance as it was.
    throw SMTPError(ErrorNumber::WrongThread,
                    "SMTPServer called from a thread that does not own it; post the call onto "
                    "the thread that runs its message loop");
  }
}

void SMTPServer::Advise(SMTPServerEvents& sink) {
  CheckThread();
  impl_->events.Advise(sink);
}

void SMTPServer::Unadvise(SMTPServerEvents& sink) {
  CheckThread();
  impl_->events.Unadvise(sink);
}

void SMTPServer::AdviseMessages(MessageEvents& sink) {
  CheckThread();
  impl_->events.AdviseMessages(sink);
}

void SMTPServer::UnadviseMessages(MessageEvents& sink) {
  CheckThread();
  impl_->events.UnadviseMessages(sink);
}

void SMTPServer::AdviseLogins(LoginEvents& sink) {
  CheckThread();
  impl_->events.AdviseLogins(sink);
}

void SMTPServer::UnadviseLogins(LoginEvents& sink) {
  CheckThread();
  impl_->events.UnadviseLogins(sink);
}

void SMTPServer::AdviseStages(StageEvents& sink) {
  CheckThread();
  impl_->events.AdviseStages(sink);
}

void SMTPServer::UnadviseStages(StageEvents& sink) {
  CheckThread();
  impl_->events.UnadviseStages(sink);
}

void SMTPServer::AdviseStream(MessageStream& sink, StreamUse use) {
  CheckThread();
  impl_->events.AdviseStream(sink, use);
}

void SMTPServer::UnadviseStream(MessageStream& sink) {
  CheckThread();
  impl_->events.UnadviseStream(sink);
}

void SMTPServer::SetSite(ControlSite* site) {
  CheckThread();
  // A bare pointer: the caller keeps ownership and must set another site, or null, before
  // destroying this one.
  impl_->site = site;
}

int16_t SMTPServer::Number(const PropertyInfo& property) const {
  CheckThread();
  return property.Number(impl_->props);
}
void SMTPServer::Number(const PropertyInfo& property, int16_t value) {
  CheckThread();
  // The table entry yields a reference into props, so assigning through it stores the value. There
  // is no comparison with the old value: putting the same number again signals again.
  property.Number(impl_->props) = value;
  impl_->PropertyChanged(property.Name);
}
std::string SMTPServer::Text(const PropertyInfo& property) const {
  CheckThread();
  return property.Text(impl_->props);
}
void SMTPServer::Text(const PropertyInfo& property, const std::string& value) {
  CheckThread();
  property.Text(impl_->props) = value;
  impl_->PropertyChanged(property.Name);
}

int16_t SMTPServer::ServerPort() const {
  return Number(PropertyTable[property::ServerPort]);
}
void SMTPServer::ServerPort(int16_t New_ServerPort) {
  Number(PropertyTable[property::ServerPort], New_ServerPort);
}

int16_t SMTPServer::Timeout() const {
  return Number(PropertyTable[property::Timeout]);
}
void SMTPServer::Timeout(int16_t New_Timeout) {
  Number(PropertyTable[property::Timeout], New_Timeout);
}

std::string SMTPServer::IncommingPath() const {
  return Text(PropertyTable[property::IncommingPath]);
}
void SMTPServer::IncommingPath(const std::string& New_IncommingPath) {
  Text(PropertyTable[property::IncommingPath], New_IncommingPath);
}

int16_t SMTPServer::MaxConnection() const {
  return Number(PropertyTable[property::MaxConnection]);
}
void SMTPServer::MaxConnection(int16_t New_MaxConnection) {
  Number(PropertyTable[property::MaxConnection], New_MaxConnection);
}

VBool SMTPServer::SaveMessage() const {
  // VBool travels as a 16-bit number, so the value comes back exactly as it was put, be it -1, 0
  // or 1.
  return Number(PropertyTable[property::SaveMessage]);
}
void SMTPServer::SaveMessage(VBool New_SaveMessage) {
  Number(PropertyTable[property::SaveMessage], New_SaveMessage);
}

std::string SMTPServer::LocalIP() const {
  return Text(PropertyTable[property::LocalIP]);
}
void SMTPServer::LocalIP(const std::string& New_LocalIP) {
  Text(PropertyTable[property::LocalIP], New_LocalIP);
}

void SMTPServer::ServerListen() {
  CheckThread();
  const MessageLimits limits = impl_->limits;
  if (limits.MaxMessageSize == 0 || limits.MaxRecipients == 0) {
    throw SMTPError(ErrorNumber::InvalidArgument,
                    "a message size limit or recipient limit of 0 would refuse every message; "
                    "set at least 1");
  }
  impl_->table.UnixListen = impl_->listening.Unix;  // StartListener reads it
  impl_->listener.ServerListen();
  impl_->table.Limits = limits;
  impl_->table.Speaking = impl_->replies;
  impl_->table.PerClient =
      ClientLimitShare(impl_->perClient, std::max(0, impl_->table.MaxIndex + 1));
  impl_->table.Lmtp = impl_->listening.Lmtp;
  WatchSpool();
}

void SMTPServer::ServerClose() {
  CheckThread();
  impl_->listener.ServerClose();
  impl_->cleanup.Stop();
}

void SMTPServer::WatchSpool() {
  // What writers that were killed left in the spool goes, now and every so often; the server
  // listens whether or not this can begin.
  try {
    if (IsTrue(impl_->props.SaveMessage)) {
      impl_->cleanup.Watch(DirectoryOf(impl_->table.MailPath));
    } else {
      impl_->cleanup.Stop();
    }
  } catch (...) {
    impl_->platform.Loop().ReportError(std::current_exception());
  }
}

void SMTPServer::Tls(const TlsSettings& settings) {
  CheckThread();
  impl_->tls = settings;
}

const TlsSettings& SMTPServer::Tls() const {
  CheckThread();
  // Refers to the stored settings, not to a copy; the next put changes what the caller sees
  // through it.
  return impl_->tls;
}

void SMTPServer::ReloadTlsCertificate() {
  CheckThread();
  impl_->listener.ReloadTls();
}

void SMTPServer::Auth(const AuthSettings& settings) {
  CheckThread();
  impl_->auth = settings;
}

const AuthSettings& SMTPServer::Auth() const {
  CheckThread();
  return impl_->auth;
}

void SMTPServer::Proxy(const ProxySettings& settings) {
  CheckThread();
  impl_->proxy = settings;
}

const ProxySettings& SMTPServer::Proxy() const {
  CheckThread();
  return impl_->proxy;
}

void SMTPServer::Limits(const MessageLimits& limits) {
  CheckThread();
  impl_->limits = limits;
}

const MessageLimits& SMTPServer::Limits() const {
  CheckThread();
  return impl_->limits;
}

void SMTPServer::Replies(const ReplySettings& settings) {
  CheckThread();
  const std::string problem = ServerNameProblem(settings.ServerName);
  if (!problem.empty()) throw SMTPError(ErrorNumber::InvalidArgument, problem);
  impl_->replies = settings;
}

const ReplySettings& SMTPServer::Replies() const {
  CheckThread();
  return impl_->replies;
}

void SMTPServer::PerClientLimits(std::shared_ptr<ClientLimitTable> table) {
  CheckThread();
  impl_->perClient = std::move(table);
}

const std::shared_ptr<ClientLimitTable>& SMTPServer::PerClientLimits() const {
  CheckThread();
  return impl_->perClient;
}

void SMTPServer::Listening(const ListenSettings& settings) {
  CheckThread();
  impl_->listening = settings;
}

const ListenSettings& SMTPServer::Listening() const {
  CheckThread();
  return impl_->listening;
}

int32_t SMTPServer::ListeningPort() const {
  CheckThread();
  return impl_->controls.SMTPListen->LocalPort();
}

void SMTPServer::EndSessions() {
  CheckThread();
  SMTPServerModule& table = impl_->table;
  for (int16_t slot = 0; slot <= HighestSlot; ++slot) {
    const SessionState& state = table.State(slot);
    if (!table.Counted(slot) && !state.AwaitingHeader && !state.AwaitingConnect) continue;
    const SessionId session = table.Session(slot);
    impl_->dispatch.Run(slot, [this, slot, session] {
      if (impl_->table.SameSession(slot, session)) impl_->timeouts.ShuttingDown(slot);
    });
  }
}

int32_t SMTPServer::OpenConnections() const {
  CheckThread();
  const SMTPServerModule& table = impl_->table;
  int32_t open = 0;
  for (int16_t slot = 0; slot <= HighestSlot; ++slot) {
    const SessionState& state = table.State(slot);
    if (table.Counted(slot) || state.AwaitingHeader || state.AwaitingConnect) ++open;
  }
  return open;
}

const SMTPServerModule& SMTPServer::SessionTable() const {
  CheckThread();
  return impl_->table;
}

}  // namespace smtp

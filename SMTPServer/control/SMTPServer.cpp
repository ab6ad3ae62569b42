// SMTPServer - properties, methods, and the wiring of the child controls' events.
#include "SMTPServer/control/SMTPServer.h"

#include "SMTPServer/control/SMTPServerImpl.h"

namespace smtp {

SMTPServer::SMTPServer(Platform& platform) : impl_(std::make_unique<Impl>(platform)) {
  impl_->resizeEvents.owner = this;
  impl_->surface = platform.CreateSurface(SMTPServerSurface, impl_->resizeEvents);
  UserControl_Initialize();
}

SMTPServer::~SMTPServer() = default;

void SMTPServer::CheckThread() const {
  if (std::this_thread::get_id() != impl_->owner) {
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

void SMTPServer::SetSite(ControlSite* site) {
  CheckThread();
  impl_->site = site;
}

int16_t SMTPServer::ServerPort() const {
  CheckThread();
  return impl_->props.ServerPort;
}
void SMTPServer::ServerPort(int16_t New_ServerPort) {
  CheckThread();
  impl_->props.ServerPort = New_ServerPort;
  impl_->PropertyChanged("ServerPort");
}

int16_t SMTPServer::Timeout() const {
  CheckThread();
  return impl_->props.Timeout;
}
void SMTPServer::Timeout(int16_t New_Timeout) {
  CheckThread();
  impl_->props.Timeout = New_Timeout;
  impl_->PropertyChanged("Timeout");
}

std::string SMTPServer::IncommingPath() const {
  CheckThread();
  return impl_->props.IncommingPath;
}
void SMTPServer::IncommingPath(const std::string& New_IncommingPath) {
  CheckThread();
  impl_->props.IncommingPath = New_IncommingPath;
  impl_->PropertyChanged("IncommingPath");
}

int16_t SMTPServer::MaxConnection() const {
  CheckThread();
  return impl_->props.MaxConnection;
}
void SMTPServer::MaxConnection(int16_t New_MaxConnection) {
  CheckThread();
  impl_->props.MaxConnection = New_MaxConnection;
  impl_->PropertyChanged("MaxConnection");
}

VBool SMTPServer::SaveMessage() const {
  CheckThread();
  return impl_->props.SaveMessage;
}
void SMTPServer::SaveMessage(VBool New_SaveMessage) {
  CheckThread();
  impl_->props.SaveMessage = New_SaveMessage;
  impl_->PropertyChanged("SaveMessage");
}

std::string SMTPServer::LocalIP() const {
  CheckThread();
  return impl_->props.LocalIP;
}
void SMTPServer::LocalIP(const std::string& New_LocalIP) {
  CheckThread();
  impl_->props.LocalIP = New_LocalIP;
  impl_->PropertyChanged("LocalIP");
}

void SMTPServer::ServerListen() {
  CheckThread();
  impl_->listener.ServerListen();
}

void SMTPServer::ServerClose() {
  CheckThread();
  impl_->listener.ServerClose();
}

int32_t SMTPServer::ListeningPort() const {
  CheckThread();
  return impl_->controls.SMTPListen->LocalPort();
}

const SMTPServerModule& SMTPServer::SessionTable() const {
  return impl_->module;
}

}  // namespace smtp

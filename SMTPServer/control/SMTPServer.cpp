// SMTPServer - properties, methods, and the wiring of the child controls' events.
#include "SMTPServer/control/SMTPServer.h"

#include <array>
#include <thread>

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SlotDispatch.h"
#include "SMTPServer/control/EventConnection.h"
#include "SMTPServer/control/Properties.h"

namespace smtp {

struct SMTPServer::Impl {
  // Events of one slot's socket and timer, tagged with the slot.
  struct SlotEvents final : SocketEvents, TimerEvents {
    Impl* impl = nullptr;
    int16_t Index = 0;
    void DataArrival(int32_t bytesTotal) override { impl->OnDataArrival(Index, bytesTotal); }
    void Close() override { impl->OnConnectClose(Index); }
    void Timer() override { impl->OnTimer(Index); }
  };
  struct ListenEvents final : SocketEvents {
    Impl* impl = nullptr;
    void ConnectionRequest(int32_t requestID) override { impl->OnConnectionRequest(requestID); }
  };

  explicit Impl(Platform& p) : platform(p), module(controls, p.Loop(), events), dispatch(p.Loop()) {
    listenEvents.impl = this;
    controls.SMTPListen = platform.CreateSocket(listenEvents);
    for (int16_t i = 0; i < SlotCount; ++i) {
      auto& slot = slotEvents[SMTPServerModule::Slot(i)];
      slot.impl = this;
      slot.Index = i;
      controls.SMTPConnect[SMTPServerModule::Slot(i)] = platform.CreateSocket(slot);
      controls.SMTPTimeout[SMTPServerModule::Slot(i)] = platform.CreateTimer(slot);
    }
  }

  ~Impl() {
    // Silently: no reply, no event. Destroying the controls afterwards drops their queued events.
    auto quietClose = [](Socket& socket) {
      try {
        if (socket.State() != sckClosed) socket.Close();
      } catch (...) {
      }
    };
    quietClose(*controls.SMTPListen);
    for (auto& socket : controls.SMTPConnect) quietClose(*socket);
  }

  void PropertyChanged(std::string_view name) {
    if (site) site->PropertyChanged(name);
  }

  void OnConnectionRequest(int32_t requestID) { (void)requestID; }
  void OnDataArrival(int16_t Index, int32_t bytesTotal) { (void)Index, (void)bytesTotal; }
  void OnConnectClose(int16_t Index) { (void)Index; }
  void OnTimer(int16_t Index) { (void)Index; }

  Platform& platform;
  Properties props;
  EventConnection events;
  ControlSite* site = nullptr;
  std::thread::id owner = std::this_thread::get_id();
  // The event adaptors outlive the controls that post to them (members go in reverse order).
  ListenEvents listenEvents;
  std::array<SlotEvents, SlotCount> slotEvents;
  Controls controls;
  SMTPServerModule module;
  SlotDispatch dispatch;
};

SMTPServer::SMTPServer(Platform& platform) : impl_(std::make_unique<Impl>(platform)) {}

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

void SMTPServer::ServerListen() { CheckThread(); }

void SMTPServer::ServerClose() { CheckThread(); }

void SMTPServer::ShowAbout() { CheckThread(); }

int32_t SMTPServer::ListeningPort() const {
  CheckThread();
  return impl_->controls.SMTPListen->LocalPort();
}

const SMTPServerModule& SMTPServer::SessionTable() const { return impl_->module; }

}  // namespace smtp

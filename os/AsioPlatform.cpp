// AsioPlatform - the factory of the real controls.
#include "os/AsioPlatform.h"

#include "os/AsioOutbound.h"
#include "os/AsioSocket.h"
#include "os/AsioTimer.h"
#include "os/DisplayDialogs.h"
#include "os/FlushPool.h"
#include "os/OpenSslBase64.h"
#include "os/OpenSslCredentials.h"
#include "os/PendingRequests.h"
#include "os/PosixFileSystem.h"

namespace smtp::os {

struct AsioPlatform::Parts {
  PosixFileSystem files;
  AsioLoop loop;
  PendingRequests requests;  // after the loop: closed while the io_context still runs
  std::unique_ptr<DisplayDialogs> dialogs;  // after the loop too: it watches the display there
  bool displayTried = false;
  FlushPool flushes{loop};  // last: its threads are joined while the loop and the files live
};

AsioPlatform::AsioPlatform(SocketLimits limits, std::shared_ptr<SharedPort> sharedPort)
    : limits_(limits), sharedPort_(std::move(sharedPort)), parts_(std::make_unique<Parts>()) {}

AsioPlatform::~AsioPlatform() = default;

std::unique_ptr<Socket> AsioPlatform::CreateSocket(SocketEvents& events) {
  return std::make_unique<AsioSocket>(parts_->loop, limits_, parts_->requests, events,
                                      sharedPort_.get());
}

std::unique_ptr<Timer> AsioPlatform::CreateTimer(TimerEvents& events) {
  return std::make_unique<AsioTimer>(parts_->loop, events);
}

AsioLoop& AsioPlatform::Loop() {
  return parts_->loop;
}

FileSystem& AsioPlatform::Files() {
  return parts_->files;
}

BackgroundWork& AsioPlatform::Background() {
  return parts_->flushes;
}

std::unique_ptr<DialogWindow> AsioPlatform::LoadDialog(const FormLayout& layout,
                                                       DialogEvents& events) {
  if (!parts_->displayTried) {
    parts_->displayTried = true;
    parts_->dialogs = DisplayDialogs::Open(parts_->loop);
  }
  if (!parts_->dialogs) return Platform::LoadDialog(layout, events);
  return parts_->dialogs->Load(layout, events);
}

}  // namespace smtp::os

namespace smtp::os {

std::shared_ptr<const TlsCredentials> AsioPlatform::LoadTlsCredentials(
    const TlsSettings& settings) {
  return OpenSslCredentials::Load(settings);
}

const Base64Decoder& AsioPlatform::Base64() {
  return OpenSslBase64::Instance();
}

std::unique_ptr<OutboundConnection> AsioPlatform::ConnectTo(const EndpointAddress& address,
                                                            OutboundEvents& events) {
  return std::make_unique<AsioOutbound>(parts_->loop, address, events);
}

}  // namespace smtp::os

// AsioPlatform - the factory of the real controls.
#include "os/AsioPlatform.h"

#include "os/AsioSocket.h"
#include "os/AsioTimer.h"

namespace smtp::os {

AsioPlatform::AsioPlatform(SocketLimits limits, std::shared_ptr<SharedPort> sharedPort)
    : limits_(limits), sharedPort_(std::move(sharedPort)) {}

AsioPlatform::~AsioPlatform() = default;

std::unique_ptr<Socket> AsioPlatform::CreateSocket(SocketEvents& events) {
  return std::make_unique<AsioSocket>(loop_, limits_, requests_, events, sharedPort_.get());
}

std::unique_ptr<Timer> AsioPlatform::CreateTimer(TimerEvents& events) {
  return std::make_unique<AsioTimer>(loop_, events);
}

FileSystem& AsioPlatform::Files() {
  return files_;
}

std::unique_ptr<DialogWindow> AsioPlatform::LoadDialog(const FormLayout& layout,
                                                       DialogEvents& events) {
  if (!displayTried_) {
    displayTried_ = true;
    dialogs_ = DisplayDialogs::Open(loop_);
  }
  if (!dialogs_) return Platform::LoadDialog(layout, events);
  return dialogs_->Load(layout, events);
}

}  // namespace smtp::os

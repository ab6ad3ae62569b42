// AsioPlatform - the real platform: sockets, timers and the message loop over standalone Asio.
//
// Its files are the real disk's. One per component thread; it must outlive every control it
// created. A host runs its loop (Loop().Run(), or RunOne / RunUntil) on the thread that created
// the component, and reaches that thread from others with Loop().Post.
// Platforms given one SharedPort are the workers of one process: their listeners share a port.
#pragma once

#include <memory>

#include "SMTPServer/connection/Platform.h"
#include "os/AsioLoop.h"
#include "os/DisplayDialogs.h"
#include "os/FlushPool.h"
#include "os/PendingRequests.h"
#include "os/PosixFileSystem.h"
#include "os/SharedPort.h"
#include "os/SocketLimits.h"

namespace smtp::os {

class AsioPlatform final : public Platform {
 public:
  explicit AsioPlatform(SocketLimits limits = {}, std::shared_ptr<SharedPort> sharedPort = {});
  ~AsioPlatform() override;
  AsioPlatform(const AsioPlatform&) = delete;
  AsioPlatform& operator=(const AsioPlatform&) = delete;

  std::unique_ptr<Socket> CreateSocket(SocketEvents& events) override;
  std::unique_ptr<Timer> CreateTimer(TimerEvents& events) override;
  AsioLoop& Loop() override { return loop_; }
  FileSystem& Files() override;
  FlushPool& Background() override { return flushes_; }
  // A real window where a display can be opened, its events dispatched by this loop; headless
  // everywhere else.
  std::unique_ptr<DialogWindow> LoadDialog(const FormLayout& layout, DialogEvents& events) override;

  // The bounds its sockets keep to.
  const SocketLimits& Limits() const { return limits_; }

 private:
  SocketLimits limits_;
  std::shared_ptr<SharedPort> sharedPort_;  // null: its port is its own
  PosixFileSystem files_;
  AsioLoop loop_;
  PendingRequests requests_;  // after the loop: closed while the io_context still runs
  std::unique_ptr<DisplayDialogs> dialogs_;  // after the loop too: it watches the display there
  bool displayTried_ = false;
  FlushPool flushes_{loop_};  // last: its threads are joined while the loop and the files live
};

}  // namespace smtp::os

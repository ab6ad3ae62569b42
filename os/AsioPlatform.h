// AsioPlatform - the real platform: sockets, timers and the message loop over standalone Asio.
//
// Its files are the real disk's. One per component thread; it must outlive every control it
// created. A host runs its loop (Loop().Run(), or RunOne / RunUntil) on the thread that created
// the component, and reaches that thread from others with Loop().Post.
// Platforms given one SharedPort are the workers of one process: their listeners share a port.
// This header needs no Asio: a host that wants the io_context includes os/AsioContext.h.
#pragma once

#include <memory>

#include "SMTPServer/connection/Platform.h"
#include "os/AsioLoop.h"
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
  AsioLoop& Loop() override;
  FileSystem& Files() override;
  BackgroundWork& Background() override;
  // A real window where a display can be opened, its events dispatched by this loop; headless
  // everywhere else.
  std::unique_ptr<DialogWindow> LoadDialog(const FormLayout& layout, DialogEvents& events) override;
  // Over OpenSSL (see os/OpenSslCredentials.h).
  std::shared_ptr<const TlsCredentials> LoadTlsCredentials(const TlsSettings& settings) override;
  // OpenSSL's (see os/OpenSslBase64.h).
  const Base64Decoder& Base64() override;
  // Over Asio (see os/AsioOutbound.h).
  std::unique_ptr<OutboundConnection> ConnectTo(const EndpointAddress& address,
                                                OutboundEvents& events) override;

  // The bounds its sockets keep to.
  const SocketLimits& Limits() const { return limits_; }

 private:
  struct Parts;  // the loop, the files, the pending connections, the dialogs, the flush threads

  SocketLimits limits_;
  std::shared_ptr<SharedPort> sharedPort_;  // null: its port is its own
  std::unique_ptr<Parts> parts_;
};

}  // namespace smtp::os

// ForwardingPlatform - a platform over another that passes every call on to it, so that a
// wrapper changes only what it overrides. A call whose base default it inherited instead would
// answer as a platform without that feature (no TLS, no base64) while the one beneath has it.
#pragma once

#include <memory>
#include <string>

#include "SMTPServer/connection/Platform.h"

namespace smtp {

class ForwardingPlatform : public Platform {
 public:
  // below must outlive this platform.
  explicit ForwardingPlatform(Platform& below) : below_(below) {}

  std::unique_ptr<Socket> CreateSocket(SocketEvents& events) override;
  std::unique_ptr<Timer> CreateTimer(TimerEvents& events) override;
  MessageLoop& Loop() override;
  FileSystem& Files() override;
  BackgroundWork& Background() override;
  std::unique_ptr<Surface> CreateSurface(const SurfaceLayout& design,
                                         SurfaceEvents& events) override;
  std::unique_ptr<DialogWindow> LoadDialog(const FormLayout& layout, DialogEvents& events) override;
  std::shared_ptr<const TlsCredentials> LoadTlsCredentials(const TlsSettings& settings) override;
  const Base64Decoder& Base64() override;
  std::function<double()> RandomNumbers() override;
  std::unique_ptr<OutboundConnection> ConnectTo(const EndpointAddress& address,
                                                OutboundEvents& events) override;
  std::chrono::milliseconds SteadyTime() override;

 private:
  Platform& below_;
};

}  // namespace smtp

// ForwardingPlatform - each call as the platform beneath answers it.
#include "SMTPServer/connection/ForwardingPlatform.h"

#include "SMTPServer/connection/DialogWindow.h"
#include "SMTPServer/connection/Surface.h"

namespace smtp {

// Hands each call with its arguments to the platform beneath and returns the answer unchanged,
// exceptions included. It keeps no state but the reference below_, so sockets, timers and events
// connect the caller directly with that platform, and a wrapper sees their traffic only if it
// overrides the call that creates them.
std::unique_ptr<Socket> ForwardingPlatform::CreateSocket(SocketEvents& events) {
  return below_.CreateSocket(events);
}
std::unique_ptr<Timer> ForwardingPlatform::CreateTimer(TimerEvents& events) {
  return below_.CreateTimer(events);
}
MessageLoop& ForwardingPlatform::Loop() {
  return below_.Loop();
}
FileSystem& ForwardingPlatform::Files() {
  return below_.Files();
}
BackgroundWork& ForwardingPlatform::Background() {
  return below_.Background();
}
// Destroying through unique_ptr needs the complete type, which the include of Surface.h provides,
// as DialogWindow.h does for LoadDialog.
std::unique_ptr<Surface> ForwardingPlatform::CreateSurface(const SurfaceLayout& design,
                                                           SurfaceEvents& events) {
  return below_.CreateSurface(design, events);
}
std::unique_ptr<DialogWindow> ForwardingPlatform::LoadDialog(const FormLayout& layout,
                                                             DialogEvents& events) {
  return below_.LoadDialog(layout, events);
}
std::shared_ptr<const TlsCredentials> ForwardingPlatform::LoadTlsCredentials(
    const TlsSettings& settings) {
  return below_.LoadTlsCredentials(settings);
}
// Without this override, Platform's own Base64 would throw SMTPError.
const Base64Decoder& ForwardingPlatform::Base64() {
  return below_.Base64();
}
std::function<double()> ForwardingPlatform::RandomNumbers() {
  return below_.RandomNumbers();
}
std::unique_ptr<OutboundConnection> ForwardingPlatform::ConnectTo(const EndpointAddress& address,
                                                                  OutboundEvents& events) {
  return below_.ConnectTo(address, events);
}

std::chrono::milliseconds ForwardingPlatform::SteadyTime() {
  return below_.SteadyTime();
}

}  // namespace smtp

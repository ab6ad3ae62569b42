// Platform - what the component needs from below: its controls, its thread's loop, its files.
//
// The real one lives over the operating system; the fake one lets tests script every event.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "SMTPServer/connection/BackgroundWork.h"
#include "SMTPServer/connection/Base64Decoder.h"
#include "SMTPServer/connection/MessageLoop.h"
#include "SMTPServer/connection/OutboundConnection.h"
#include "SMTPServer/connection/Socket.h"
#include "SMTPServer/connection/Timer.h"
#include "SMTPServer/connection/TlsCredentials.h"
#include "SMTPServer/types/EndpointAddress.h"
#include "SMTPServer/types/TlsSettings.h"

namespace smtp {

class FileSystem;
class Surface;
class SurfaceEvents;
struct SurfaceLayout;
class DialogWindow;
class DialogEvents;
struct FormLayout;

// A platform over another derives from ForwardingPlatform, so a new call here goes there too.
class Platform {
 public:
  virtual ~Platform() = default;
  // A new closed socket whose events go to events; events must outlive the socket.
  virtual std::unique_ptr<Socket> CreateSocket(SocketEvents& events) = 0;
  // A new disabled timer with Interval 0 whose expiries go to events.
  virtual std::unique_ptr<Timer> CreateTimer(TimerEvents& events) = 0;
  // The loop of the thread the component runs on.
  virtual MessageLoop& Loop() = 0;
  // The file system the spool writes through.
  virtual FileSystem& Files() = 0;
  // Threads for the flushes of spool files, whose results come back to this loop.
  virtual BackgroundWork& Background() = 0;
  // The instance's window surface, as designed; by default a headless one.
  virtual std::unique_ptr<Surface> CreateSurface(const SurfaceLayout& design,
                                                 SurfaceEvents& events);
  // A loaded, hidden dialog; by default a headless one. Its events come on this thread.
  virtual std::unique_ptr<DialogWindow> LoadDialog(const FormLayout& layout, DialogEvents& events);
  // Reads the PEM certificate chains and their private keys of settings for the server's side of
  // TLS, with the rest of its policy (client authorities, groups, lowest version). Throws
  // SMTPError naming the file and the reason when one cannot be read or used; by default TLS is
  // not available.
  virtual std::shared_ptr<const TlsCredentials> LoadTlsCredentials(const TlsSettings& settings);
  // The base64 that AUTH's responses are decoded with. By default there is none: it throws
  // SMTPError, and ServerListen with AUTH offered fails.
  virtual const Base64Decoder& Base64();
  // Numbers evenly spread in [0, 1), as many as asked, from a seed taken afresh at this call (by
  // default from the clock): the draws of spool file names.
  virtual std::function<double()> RandomNumbers();
  // Begins a connection to address, whose events go to events (which must outlive it): Connected,
  // or Ended when it cannot be opened. By default there are none: it throws SMTPError.
  virtual std::unique_ptr<OutboundConnection> ConnectTo(const EndpointAddress& address,
                                                        OutboundEvents& events);
  // A steady clock's reading (the limits' windows per client run on it); by default the
  // system's steady clock, so that the instances of one process read the same time.
  virtual std::chrono::milliseconds SteadyTime();
};

}  // namespace smtp

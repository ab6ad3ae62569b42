// ControlObject - one instance as the module hands it to a host: the component with its
// dispatch face and its event connection point, bound to the thread that created it.
#pragma once

#include <cstdint>
#include <thread>

#include "SMTPServer/control/ControlModule.h"
#include "SMTPServer/control/Dispatch.h"
#include "SMTPServer/control/EventConnectionPoint.h"
#include "SMTPServer/control/SMTPServer.h"

namespace smtp {

class ControlObject {
 public:
  // On the calling thread's platform, which lives as long as an instance on the thread does.
  explicit ControlObject(ControlModule& module) : lease_(module, true) {}

  // Ok on the creating thread; WrongThread, with error saying so, on any other.
  Status CheckThread(ErrorInfo& error) const;

  SMTPServer& Server() { return server_; }
  SMTPServerDispatch& Dispatch() { return dispatch_; }
  EventConnectionPoint& Events() { return events_; }
  HostPlatform& Platform() const { return lease_.Platform(); }

  // Events of this instance under way right now; it cannot be released inside one.
  int32_t raising = 0;

 private:
  // First, so that the platform outlives the component on it.
  ControlModule::Lease lease_;
  std::thread::id owner_ = std::this_thread::get_id();
  SMTPServer server_{lease_.Platform().Get()};
  SMTPServerDispatch dispatch_{server_};
  EventConnectionPoint events_{server_};
};

}  // namespace smtp

// EventConnection - the sinks connected to one instance, and the raising of each event.
//
// Every connected sink hears every event, in the order they connected. A handler may connect or
// disconnect sinks while an event is being raised; the change applies from the next event.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "SMTPServer/control/SMTPServerEvents.h"

namespace smtp {

class EventConnection {
 public:
  void Advise(SMTPServerEvents& sink) { sinks_.push_back(&sink); }
  void Unadvise(SMTPServerEvents& sink) { std::erase(sinks_, &sink); }
  bool HasSinks() const { return !sinks_.empty(); }

  void NewMailFile(std::string& FileName) {
    for (auto* sink : Snapshot()) sink->NewMailFile(FileName);
  }
  void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) {
    for (auto* sink : Snapshot()) sink->NewMailData(MsgFrom, MsgTo, MsgBody);
  }
  void Startup() {
    for (auto* sink : Snapshot()) sink->Startup();
  }
  void Shutdown() {
    for (auto* sink : Snapshot()) sink->Shutdown();
  }
  void Connections(int16_t& Sessions) {
    for (auto* sink : Snapshot()) sink->Connections(Sessions);
  }

 private:
  // Raising goes over a copy, so a handler that changes the connections cannot invalidate it.
  std::vector<SMTPServerEvents*> Snapshot() const { return sinks_; }

  std::vector<SMTPServerEvents*> sinks_;
};

}  // namespace smtp

// EventConnection - the sinks connected to one instance, and the raising of each event.
//
// Every connected sink hears every event, in the order they connected. A handler may connect or
// disconnect sinks while an event is being raised; the change applies from the next event.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SMTPServer/control/SMTPServerEvents.h"

namespace smtp {

class EventConnection {
 public:
  // Connects sink; it hears every event from the next one raised.
  void Advise(SMTPServerEvents& sink) {
    auto next = std::make_shared<Sinks>(*sinks_);
    next->push_back(&sink);
    sinks_ = std::move(next);
  }
  // Disconnects sink.
  void Unadvise(SMTPServerEvents& sink) {
    auto next = std::make_shared<Sinks>(*sinks_);
    std::erase(*next, &sink);
    sinks_ = std::move(next);
  }

  // Each raises its event to every connected sink, with the parameters by reference.
  void NewMailFile(std::string& FileName) {
    Raise([&](SMTPServerEvents& sink) { sink.NewMailFile(FileName); });
  }
  void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) {
    Raise([&](SMTPServerEvents& sink) { sink.NewMailData(MsgFrom, MsgTo, MsgBody); });
  }
  void Startup() {
    Raise([](SMTPServerEvents& sink) { sink.Startup(); });
  }
  void Shutdown() {
    Raise([](SMTPServerEvents& sink) { sink.Shutdown(); });
  }
  void Connections(int16_t& Sessions) {
    Raise([&](SMTPServerEvents& sink) { sink.Connections(Sessions); });
  }

 private:
  using Sinks = std::vector<SMTPServerEvents*>;

  // Raising holds the list as it was: a handler that changes the connections makes a new list
  // (copy on write) and cannot invalidate this one, and an event costs no copy.
  template <class Call>
  void Raise(Call call) {
    const std::shared_ptr<const Sinks> sinks = sinks_;
    for (auto* sink : *sinks) call(*sink);
  }

  std::shared_ptr<const Sinks> sinks_ = std::make_shared<const Sinks>();
};

}  // namespace smtp

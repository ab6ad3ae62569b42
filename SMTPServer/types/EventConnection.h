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

#include "SMTPServer/types/LoginEvents.h"
#include "SMTPServer/types/MessageEvents.h"
#include "SMTPServer/types/MessageStream.h"
#include "SMTPServer/types/SMTPServerEvents.h"
#include "SMTPServer/types/StageEvents.h"

namespace smtp {

// Sinks of one kind, in the order they connected. Raising holds the list as it was: a handler
// that changes the connections makes a new list (copy on write) and cannot invalidate this one,
// and an event costs no copy.
template <class Sink>
class SinkList {
 public:
  void Add(Sink& sink) {
    auto next = std::make_shared<List>(*sinks_);
    next->push_back(&sink);
    sinks_ = std::move(next);
  }
  void Remove(Sink& sink) {
    auto next = std::make_shared<List>(*sinks_);
    std::erase(*next, &sink);
    sinks_ = std::move(next);
  }
  bool Empty() const { return sinks_->empty(); }
  std::shared_ptr<const std::vector<Sink*>> Now() const { return sinks_; }

 private:
  using List = std::vector<Sink*>;
  std::shared_ptr<const List> sinks_ = std::make_shared<const List>();
};

class EventConnection {
 public:
  // Connects sink; it hears every event from the next one raised.
  void Advise(SMTPServerEvents& sink) { sinks_.Add(sink); }
  // Disconnects sink.
  void Unadvise(SMTPServerEvents& sink) { sinks_.Remove(sink); }
  // The same for the sinks of the message event.
  void AdviseMessages(MessageEvents& sink) { messageSinks_.Add(sink); }
  void UnadviseMessages(MessageEvents& sink) { messageSinks_.Remove(sink); }
  bool HearsMessages() const { return !messageSinks_.Empty(); }
  // The one login sink: advising another replaces it.
  void AdviseLogins(LoginEvents& sink) { loginSink_ = &sink; }
  void UnadviseLogins(LoginEvents& sink) {
    if (loginSink_ == &sink) loginSink_ = nullptr;
  }
  LoginEvents* LoginSink() const { return loginSink_; }
  // The one stage sink: advising another replaces it.
  void AdviseStages(StageEvents& sink) { stageSink_ = &sink; }
  void UnadviseStages(StageEvents& sink) {
    if (stageSink_ == &sink) stageSink_ = nullptr;
  }
  StageEvents* StageSink() const { return stageSink_; }
  // The one stream sink (MessageStream.h), likewise.
  void AdviseStream(MessageStream& sink, StreamUse use) {
    streamSink_ = &sink;
    streamUse_ = use;
  }
  void UnadviseStream(MessageStream& sink) {
    if (streamSink_ == &sink) streamSink_ = nullptr;
  }
  MessageStream* StreamSink() const { return streamSink_; }
  // The message is held whole: no stream sink takes it instead.
  bool HoldsBodies() const { return !streamSink_ || streamUse_ == StreamUse::Beside; }

  // Asks each message sink in turn; the first that refuses decides, and the rest are not asked.
  MessageVerdict Message(const Envelope& envelope) {
    const auto sinks = messageSinks_.Now();
    for (auto* sink : *sinks) {
      MessageVerdict verdict = sink->Message(envelope);
      if (!verdict.Accepted()) return verdict;
    }
    return MessageVerdict::Accept();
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
  template <class Call>
  void Raise(Call call) {
    const auto sinks = sinks_.Now();
    for (auto* sink : *sinks) call(*sink);
  }

  SinkList<SMTPServerEvents> sinks_;
  SinkList<MessageEvents> messageSinks_;
  LoginEvents* loginSink_ = nullptr;
  StageEvents* stageSink_ = nullptr;
  MessageStream* streamSink_ = nullptr;
  StreamUse streamUse_ = StreamUse::Beside;
};

}  // namespace smtp

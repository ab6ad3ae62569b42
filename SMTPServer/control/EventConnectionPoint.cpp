// EventConnectionPoint - one sink on the instance that fans each event out to the host's sinks.
#include "SMTPServer/control/EventConnectionPoint.h"

#include <algorithm>

namespace smtp {
namespace {

// A dispatch sink seen as an SMTPServerEvents: each event's parameters as Variants, by reference.
class DispatchAdaptor final : public SMTPServerEvents {
 public:
  explicit DispatchAdaptor(DispatchSink& sink) : sink_(sink) {}

  void NewMailFile(std::string& FileName) override {
    Variant name(FileName);
    Variant* args[] = {&name};
    sink_.Invoke(dispid::NewMailFile, args);
    FileName = name.ToString();
  }
  void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) override {
    Variant body(MsgBody);
    Variant* args[] = {&MsgFrom, &MsgTo, &body};
    sink_.Invoke(dispid::NewMailData, args);
    MsgBody = body.ToString();
  }
  void Startup() override { sink_.Invoke(dispid::Startup, {}); }
  void Shutdown() override { sink_.Invoke(dispid::Shutdown, {}); }
  void Connections(int16_t& Sessions) override {
    Variant sessions = Variant::Integer(Sessions);
    Variant* args[] = {&sessions};
    sink_.Invoke(dispid::Connections, args);
    Sessions = sessions.ToInteger();
  }

 private:
  DispatchSink& sink_;
};

}  // namespace

struct EventConnectionPoint::Connection {
  uint32_t cookie = 0;
  SMTPServerEvents* sink = nullptr;
  std::unique_ptr<SMTPServerEvents> adaptor;  // owned when the host's sink is a dispatch sink
  std::unique_ptr<DispatchSink> owned;        // the dispatch sink, when handed over
  bool connected = true;
};

EventConnectionPoint::EventConnectionPoint(SMTPServer& server) : server_(server) {
  server_.Advise(*this);
}

EventConnectionPoint::~EventConnectionPoint() {
  try {
    server_.Unadvise(*this);
  } catch (...) {
    // Only a call from a foreign thread fails; the owner of this object ensures it is not one.
  }
}

uint32_t EventConnectionPoint::Add(std::shared_ptr<Connection> connection) {
  connection->cookie = nextCookie_++;
  connections_.push_back(connection);
  return connection->cookie;
}

uint32_t EventConnectionPoint::Connect(SMTPServerEvents& sink) {
  auto connection = std::make_shared<Connection>();
  connection->sink = &sink;
  return Add(std::move(connection));
}

uint32_t EventConnectionPoint::Connect(DispatchSink& sink) {
  auto connection = std::make_shared<Connection>();
  connection->adaptor = std::make_unique<DispatchAdaptor>(sink);
  connection->sink = connection->adaptor.get();
  return Add(std::move(connection));
}

uint32_t EventConnectionPoint::Connect(std::unique_ptr<DispatchSink> sink) {
  auto connection = std::make_shared<Connection>();
  connection->adaptor = std::make_unique<DispatchAdaptor>(*sink);
  connection->owned = std::move(sink);
  connection->sink = connection->adaptor.get();
  return Add(std::move(connection));
}

bool EventConnectionPoint::Disconnect(uint32_t cookie) {
  auto it = std::find_if(connections_.begin(), connections_.end(),
                         [&](const auto& c) { return c->cookie == cookie; });
  if (it == connections_.end()) return false;
  (*it)->connected = false;  // an event under way holds it until it moves on
  connections_.erase(it);
  return true;
}

// Over a copy that holds each connection alive, so handlers may connect and disconnect freely.
template <typename Raise>
void EventConnectionPoint::ForEach(Raise&& raise) {
  auto snapshot = connections_;
  for (const auto& connection : snapshot) {
    if (connection->connected) raise(*connection->sink);
  }
}

void EventConnectionPoint::NewMailFile(std::string& FileName) {
  ForEach([&](SMTPServerEvents& sink) { sink.NewMailFile(FileName); });
}
void EventConnectionPoint::NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) {
  ForEach([&](SMTPServerEvents& sink) { sink.NewMailData(MsgFrom, MsgTo, MsgBody); });
}
void EventConnectionPoint::Startup() {
  ForEach([](SMTPServerEvents& sink) { sink.Startup(); });
}
void EventConnectionPoint::Shutdown() {
  ForEach([](SMTPServerEvents& sink) { sink.Shutdown(); });
}
void EventConnectionPoint::Connections(int16_t& Sessions) {
  ForEach([&](SMTPServerEvents& sink) { sink.Connections(Sessions); });
}

}  // namespace smtp

// EventConnectionPoint - where a host connects its event sinks to an instance: as an
// SMTPServerEvents, or as a dispatch sink that hears each event by its id.
//
// Events reach every connected sink synchronously, in the order of connection. A sink
// disconnected during an event, by its own handler or another's, hears nothing more, not even the
// rest of that event, and is released only after the event.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "SMTPServer/control/SMTPServer.h"
#include "SMTPServer/control/TypeLibrary.h"
#include "SMTPServer/types/SMTPServerEvents.h"
#include "SMTPServer/types/Variant.h"

namespace smtp {

// A sink that hears events by dispatch id (1 to 5) with the event's arguments, all by reference.
// A value assigned to an argument is taken back as its parameter's type: Sessions as a 16-bit
// integer (a value that does not coerce fails the event), MsgBody and FileName as strings; MsgFrom
// and MsgTo as they are.
class DispatchSink {
 public:
  virtual ~DispatchSink() = default;
  virtual void Invoke(DispId id, std::span<Variant* const> args) = 0;
};

// It is itself the one sink advised on the instance; raising an event on it is what the instance
// does.
class EventConnectionPoint final : public SMTPServerEvents {
 public:
  explicit EventConnectionPoint(SMTPServer& server);
  ~EventConnectionPoint() override;
  EventConnectionPoint(const EventConnectionPoint&) = delete;
  EventConnectionPoint& operator=(const EventConnectionPoint&) = delete;

  // Each returns the cookie that disconnects the sink; the sink must stay alive until then.
  uint32_t Connect(SMTPServerEvents& sink);
  uint32_t Connect(DispatchSink& sink);
  // The point owns the sink and releases it once disconnected and no event holds it.
  uint32_t Connect(std::unique_ptr<DispatchSink> sink);
  // False when no sink is connected under cookie.
  bool Disconnect(uint32_t cookie);
  size_t Count() const { return connections_.size(); }

  void NewMailFile(std::string& FileName) override;
  void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) override;
  void Startup() override;
  void Shutdown() override;
  void Connections(int16_t& Sessions) override;

 private:
  struct Connection;

  template <typename Raise>
  void ForEach(Raise&& raise);
  uint32_t Add(std::shared_ptr<Connection> connection);

  SMTPServer& server_;
  std::vector<std::shared_ptr<Connection>> connections_;
  uint32_t nextCookie_ = 1;
};

}  // namespace smtp

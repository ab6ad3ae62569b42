// FakeOutbound - the fake platform's outbound connections: the component's end, and the test's
// end (FakePeer), which accepts or refuses the connection, reads what the component sent and
// answers, arrival by arrival. Nothing happens by itself: each step only posts events.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/OutboundConnection.h"
#include "SMTPServer/types/EndpointAddress.h"

namespace smtp::testkit {

class FakeOutbound;

// One outbound connection as both ends see it.
struct FakeOutboundLink {
  EndpointAddress address;
  std::string toPeer;    // sent by the component, not yet read by the test
  std::string everSent;  // everything the component ever sent
  std::string toLocal;   // sent by the peer, not yet fetched by GetData
  enum class State { Connecting, Open, Ended } state = State::Connecting;
  bool localClosed = false;       // the component closed (or destroyed) its end
  FakeOutbound* local = nullptr;  // the component's end while it is open
};

// The test's end.
class FakePeer {
 public:
  explicit FakePeer(std::shared_ptr<FakeOutboundLink> link) : link_(std::move(link)) {}

  const EndpointAddress& Address() const { return link_->address; }
  // The connection opens (Connected), or cannot be opened (Ended with reason).
  void Accept();
  void Refuse(const std::string& reason = "connection refused");
  // Sends text to the component (DataArrival), once open.
  void Send(std::string_view text);
  // What the component sent since the last Read, and everything it ever sent.
  std::string Read();
  const std::string& Transcript() const { return link_->everSent; }
  // Ends the connection from the peer's side (Ended with reason).
  void HangUp(const std::string& reason = "closed by the peer");
  bool Open() const { return link_->state == FakeOutboundLink::State::Open && !Closed(); }
  bool Connecting() const { return link_->state == FakeOutboundLink::State::Connecting; }
  // The component has closed its end.
  bool Closed() const { return link_->localClosed; }

 private:
  std::shared_ptr<FakeOutboundLink> link_;
};

// The component's end.
class FakeOutbound final : public OutboundConnection {
 public:
  FakeOutbound(EventQueue& queue, std::shared_ptr<FakeOutboundLink> link, OutboundEvents& events);
  ~FakeOutbound() override;

  void Send(std::string_view text) override;
  void GetData(std::string& data) override;
  void Close() override;

  // Called by the peer's end.
  void PostConnected();
  void PostArrival();
  void PostEnded(const std::string& reason);

 private:
  EventQueue& queue_;
  std::shared_ptr<FakeOutboundLink> link_;
  OutboundEvents& events_;
  EventSource source_;
};

}  // namespace smtp::testkit

// OutboundConnection - a connection the component opens itself, to a server of its own (a policy
// server; later an LMTP server or a filter).
//
// Guarantees, as the Socket's: events arrive on the component's thread through its message loop,
// one at a time, never from inside one of these calls; text handed to Send goes out in call order
// (what is sent before Connected waits for it); after Close, or once the object is destroyed, no
// event is delivered. Ended comes once, last, after a DataArrival for everything that arrived
// before it. Time-outs are the caller's, with the platform's timers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace smtp {

class OutboundEvents {
 public:
  virtual ~OutboundEvents() = default;
  // The connection is open.
  virtual void Connected() = 0;
  // Text waits to be fetched with GetData.
  virtual void DataArrival(size_t bytesWaiting) = 0;
  // It could not be opened, or has ended (the peer closed it, or it failed); reason says which
  // ("connection refused", "closed by the peer"). Nothing more comes.
  virtual void Ended(const std::string& reason) = 0;
};

class OutboundConnection {
 public:
  // Destroying it closes it, as Close.
  virtual ~OutboundConnection() = default;
  // Queues text for the peer.
  virtual void Send(std::string_view text) = 0;
  // Moves all received text not fetched before into data (replacing what it held).
  virtual void GetData(std::string& data) = 0;
  // Ends the connection, once the output handed over has gone (one still being opened is given
  // up); raises no event.
  virtual void Close() = 0;
};

}  // namespace smtp

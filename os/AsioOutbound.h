// AsioOutbound - an outbound connection over Asio: TCP to a name or an address (each address the
// name resolves to tried in turn), or a UNIX stream socket.
//
// The sockets' work runs in the loop's io_context; its completions only post events to the
// loop's queue, stamped, so that none reaches an owner that has closed. What they share lives in
// a Link the completions keep alive: Close lets it finish writing what was handed over, then
// closes the socket, while the owner may already be gone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/OutboundConnection.h"
#include "SMTPServer/types/EndpointAddress.h"

namespace smtp::os {

class AsioLoop;

class AsioOutbound final : public OutboundConnection {
 public:
  AsioOutbound(AsioLoop& loop, const EndpointAddress& address, OutboundEvents& events);
  ~AsioOutbound() override;
  AsioOutbound(const AsioOutbound&) = delete;
  AsioOutbound& operator=(const AsioOutbound&) = delete;

  void Send(std::string_view text) override;
  void GetData(std::string& data) override;
  void Close() override;

  struct Link;

 private:
  AsioLoop& loop_;
  OutboundEvents& events_;
  EventSource source_;
  std::shared_ptr<Link> link_;
};

}  // namespace smtp::os

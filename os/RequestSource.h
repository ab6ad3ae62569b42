// RequestSource - a listener whose accepted connections wait in PendingRequests.
#pragma once

#include <string>

namespace smtp::os {

class RequestSource {
 public:
  // A request of this listener was taken or dropped: accepting may go on.
  virtual void Claimed() = 0;
  // The UNIX socket path its clients connected to; empty for TCP, whose peers have addresses.
  virtual std::string UnixPath() const { return {}; }

 protected:
  ~RequestSource() = default;
};

}  // namespace smtp::os

// OutboundConnection - the default platform's: it opens none.
#include "SMTPServer/connection/OutboundConnection.h"

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp {

// The refusal comes as an exception out of the call itself and the events object hears nothing, so
// a caller waiting only for Ended would miss it.
std::unique_ptr<OutboundConnection> Platform::ConnectTo(const EndpointAddress& address,
                                                        OutboundEvents&) {
  throw SMTPError(ErrorNumber::SocketError,
                  "connecting to " + address.Text() + ": this platform opens no connections");
}

}  // namespace smtp

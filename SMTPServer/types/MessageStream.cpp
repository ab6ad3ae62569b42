// MessageStream - the names of the ways a stream ends early.
#include "SMTPServer/types/MessageStream.h"

namespace smtp {

std::string_view NameOf(StreamAbort why) {
  switch (why) {
    case StreamAbort::HungUp:
      return "hangup";
    case StreamAbort::TimedOut:
      return "timeout";
    case StreamAbort::TooBig:
      return "too-big";
    case StreamAbort::ServerClosing:
      return "closing";
    case StreamAbort::Reset:
      return "reset";
    case StreamAbort::Failed:
      break;
  }
  return "failed";
}

}  // namespace smtp

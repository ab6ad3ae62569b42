// SMTPServerModule - SendLine, FindFreeConnection, RaiseConnections.
#include "SMTPServer/connection/SMTPServerModule.h"

namespace smtp {

void SMTPServerModule::SlotOutOfRange(int16_t Index) {
  throw SMTPError(ErrorNumber::SubscriptOutOfRange, "Subscript out of range: slot " +
                                                        std::to_string(Index) + " is not 0 to " +
                                                        std::to_string(HighestSlot));
}

void SMTPServerModule::SendLine(int16_t Index, std::string_view Text) {
  const uint32_t session = SessionId[Slot(Index)];
  loop_.DoEvents();
  Socket& socket = SMTPConnect(Index);
  // Ended during the yield (a timeout, a new ServerListen): the line must not reach the socket
  // closed since, nor a client admitted into the slot meanwhile.
  if (socket.State() == sckClosed || !SameSession(Index, session)) return;
  line_.assign(Text).append("\r\n");
  socket.SendData(line_);
}

int16_t SMTPServerModule::FindFreeConnection() {
  const int16_t last = MaxIndex;
  for (int16_t i = 0; i <= last && i <= HighestSlot; ++i) {
    if (SMTPConnect(i).State() == sckClosed) return i;
  }
  return NoFreeSlot;
}

void SMTPServerModule::RaiseConnections() {
  try {
    events_.Connections(SessionCount);
  } catch (...) {
    loop_.ReportError(std::current_exception());
  }
}

}  // namespace smtp

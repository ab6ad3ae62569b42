// SMTPServerModule - SendLine, FindFreeConnection, RaiseConnections.
#include "SMTPServer/connection/SMTPServerModule.h"

namespace smtp {

size_t SMTPServerModule::Slot(int16_t Index) {
  if (Index < 0 || Index > HighestSlot) {
    throw SMTPError(ErrorNumber::SubscriptOutOfRange,
                    "Subscript out of range: slot " + std::to_string(Index) + " is not 0 to " +
                        std::to_string(HighestSlot));
  }
  return static_cast<size_t>(Index);
}

void SMTPServerModule::SendLine(int16_t Index, std::string_view Text) {
  loop_.DoEvents();
  Socket& socket = SMTPConnect(Index);
  // Closed during the yield (timeout, QUIT of a nested handling, a new ServerListen).
  if (socket.State() == sckClosed) return;
  std::string line;
  line.reserve(Text.size() + 2);
  line.append(Text).append("\r\n");
  socket.SendData(line);
}

int16_t SMTPServerModule::FindFreeConnection() {
  const int16_t last = MaxIndex;
  for (int16_t i = 0; i <= last && i <= HighestSlot; ++i) {
    if (SMTPConnect(i).State() == sckClosed) return i;
  }
  return NoFreeSlot;
}

void SMTPServerModule::RaiseConnections() { events_.Connections(SessionCount); }

}  // namespace smtp

// SessionEnd - how a session ended, as the stage sink's Close tells it.
#pragma once

#include <cstdint>

namespace smtp {

enum class SessionEnd : uint8_t {
  Quit,           // the client sent QUIT
  TimedOut,       // its inactivity time ran out ("421 Timeout")
  HungUp,         // the client closed the connection, or it broke
  Refused,        // the server refused it: Connect, too many failed logins
  ServerClosing,  // the server ended it: ServerListen again, a failure
};

}  // namespace smtp

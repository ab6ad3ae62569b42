// Properties - the instance fields behind the six properties.
//
// A new instance has every field zero, False or empty; persistence gives them their values.
#pragma once

#include <cstdint>
#include <string>

#include "SMTPServer/types/Int16.h"

namespace smtp {

struct Properties {
  std::string LocalIP;        // local address for the listener; empty: all addresses
  VBool SaveMessage = False;  // -1: spool files; any other value: NewMailData
  int16_t MaxConnection = 0;  // highest slot a session may occupy
  int16_t ServerPort = 0;     // listening port
  int16_t Timeout = 0;        // inactivity limit in seconds
  std::string IncommingPath;  // spool directory, ending with its separator
};

}  // namespace smtp

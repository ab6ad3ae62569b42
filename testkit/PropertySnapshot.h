// PropertySnapshot - the six property values of an instance, to compare and print in tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "SMTPServer/control/SMTPServer.h"

namespace smtp::testkit {

struct PropertySnapshot {
  int16_t ServerPort = 0;
  int16_t Timeout = 0;
  std::string IncommingPath;
  int16_t MaxConnection = 0;
  VBool SaveMessage = False;
  std::string LocalIP;

  // The six values server holds now.
  static PropertySnapshot Of(const SMTPServer& server) {
    return {server.ServerPort(),    server.Timeout(),     server.IncommingPath(),
            server.MaxConnection(), server.SaveMessage(), server.LocalIP()};
  }
  // What UserControl_InitProperties gives.
  static PropertySnapshot Defaults() { return {25, 20, "C:\\", 16, False, ""}; }
  // A fresh instance before either persistence routine runs.
  static PropertySnapshot Fresh() { return {}; }

  bool operator==(const PropertySnapshot&) const = default;

  friend void PrintTo(const PropertySnapshot& p, std::ostream* out) {
    *out << "{ServerPort " << p.ServerPort << ", Timeout " << p.Timeout << ", IncommingPath \""
         << p.IncommingPath << "\", MaxConnection " << p.MaxConnection << ", SaveMessage "
         << p.SaveMessage << ", LocalIP \"" << p.LocalIP << "\"}";
  }
};

}  // namespace smtp::testkit

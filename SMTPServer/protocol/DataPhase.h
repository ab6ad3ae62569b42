// DataPhase - collects a message after DATA, acknowledges it and hands it over.
//
// With SaveMessage True (-1) the message is stored in the spool before "250 OK Mail received"
// goes out, and announced after it; otherwise the 250 goes out and then NewMailData hands the
// slot's own record to the host.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/control/Properties.h"
#include "SMTPServer/protocol/DataScanner.h"
#include "SMTPServer/spool/SpoolStore.h"

namespace smtp {

class DataPhase {
 public:
  DataPhase(SMTPServerModule& module, const Properties& props, SpoolStore& spool)
      : module_(module), props_(props), spool_(spool) {}

  // Start of the phase (made by DATA): Body empty, DataMode True.
  void Begin(int16_t Index);
  // Takes the slot's arriving text up to the end of the message; returns the bytes taken. When
  // the message ends, it is acknowledged and delivered before this returns.
  DataScanner::Result Collect(int16_t Index, std::string_view text);

 private:
  void EndOfMessage(int16_t Index);
  void DeliverToSpool(int16_t Index);
  void DeliverByEvent(int16_t Index);

  SMTPServerModule& module_;
  const Properties& props_;
  SpoolStore& spool_;
  std::array<DataScanner, SlotCount> scanners_;
};

}  // namespace smtp

// CStages - the host's stage callbacks as the instance's stage sink.
#pragma once

#include <string_view>

#include "SMTPServer/control/ControlObject.h"
#include "SMTPServer/control/SMTPServerC.h"
#include "SMTPServer/types/StageEvents.h"

namespace smtp::capi {

class CRequest;

// A reply of the host's as a refusal: one line or several, separated by LF or CR LF, each read
// as a refusal's line is, so that the component checks every one.
StageVerdict RefusalOf(std::string_view reply);

// The callbacks as the instance's stage sink; a NULL callback leaves its handler empty.
class CallbackStages {
 public:
  CallbackStages(const smtpserver_stage_callbacks& c, ControlObject& object);
  StageEvents sink;

 private:
  void Ask(smtpserver_stage_callback callback, CRequest& request, StageDecision d);
  template <class Call>
  void Raise(Call call);

  smtpserver_stage_callbacks c_;
  ControlObject& object_;
};

}  // namespace smtp::capi

// MetricsStages - the program's stage sink, counted: sessions opened and ended, and each refusal
// its stages answer, by stage and code.
//
// It wraps the composed chain rather than being a link of it, since a link sees only what
// reaches it, not the answer of the links after it. Stages the chain leaves empty stay empty
// (nothing to refuse there, and an empty Message stage holds no message whole), but for Connect
// and Close, which count the sessions.
#pragma once

#include "SMTPServer/types/StageEvents.h"
#include "host/Metrics.h"

namespace smtp::host {

StageEvents CountStages(StageEvents inner, Metrics& metrics);

}  // namespace smtp::host

// MessageEnvelope - the envelope of a slot's message as the message event gives it, and the
// check of the reply line a host refuses it with.
#pragma once

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SessionRecord.h"
#include "SMTPServer/types/MessageEvents.h"

namespace smtp {

// The envelope of the message that has just ended with its transaction, its body referring to
// mail's.
Envelope MakeEnvelope(const SessionState& session, const TransactionState& transaction,
                      const MailRecord& mail);

}  // namespace smtp

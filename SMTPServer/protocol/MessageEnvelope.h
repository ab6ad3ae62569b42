// MessageEnvelope - the envelope of a slot's message as the message event gives it, and the
// check of the reply line a host refuses it with.
#pragma once

#include <string_view>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SessionRecord.h"
#include "SMTPServer/types/MessageEvents.h"

namespace smtp {

// The envelope of the message that has just ended with its transaction, its body referring to
// mail's.
Envelope MakeEnvelope(const SessionState& session, const TransactionState& transaction,
                      const MailRecord& mail);

// Whether line may refuse a message: a 4xx or 5xx code, then nothing or a space and text without
// control characters, 512 bytes at most (RFC 5321 section 4.5.3.1.5).
bool IsRefusalLine(std::string_view line);

}  // namespace smtp

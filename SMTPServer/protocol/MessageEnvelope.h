// MessageEnvelope - the envelope of a slot's message as the message event gives it, and the
// check of the reply line a host refuses it with.
#pragma once

#include <optional>
#include <string_view>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SessionRecord.h"
#include "SMTPServer/types/MessageEvents.h"

namespace smtp {

// The session's facts as a message's envelope and a login's request give them.
void TellFacts(SessionFacts& facts, const SessionState& state);

// The envelope of the message that has just ended with its transaction, its body referring to
// mail's.
Envelope MakeEnvelope(const SessionState& state, const TransactionState& transaction,
                      const MailRecord& mail);

// The refusal of a host's verdict, or none when it accepts. A refusal that is no 4xx or 5xx
// reply line throws SMTPError saying what who refused with (the client is to be told 451).
std::optional<MessageVerdict> RefusalOf(const MessageVerdict& verdict, std::string_view who);
// The 451 line as a host's refusal, for a host that failed.
HostReply LocalErrorReply();

}  // namespace smtp

// RecipientVerdicts - an LMTP message's verdicts, one per recipient: who is delivered, and what
// each refused recipient is told in its turn.
#pragma once

#include <string>
#include <vector>

#include "SMTPServer/connection/MessageLoop.h"
#include "SMTPServer/connection/SessionRecord.h"
#include "SMTPServer/types/MessageEvents.h"

namespace smtp {

// The recipients whose verdict accepts (their RCPT arguments, in order). Each refused one's
// entry of state.RecipientReplies gets its own reply as sent; a verdict that is no reply line
// gets the 451 line, and loop's error callback hears why. verdicts has one per recipient.
std::vector<std::string> SplitByVerdict(SessionState& state, std::vector<std::string> recipients,
                                        const std::vector<MessageVerdict>& verdicts,
                                        MessageLoop& loop);

}  // namespace smtp

// StageRequests - each stage's request, made from the session as it stands.
#pragma once

#include <string_view>

#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SessionRecord.h"
#include "SMTPServer/types/StageEvents.h"

namespace smtp {

ConnectRequest MakeConnectRequest(const SessionState& state, bool proxied);
GreetingRequest MakeGreetingRequest(const SessionState& state, std::string_view name, bool ehlo);
SenderRequest MakeSenderRequest(const SessionState& state, std::string_view argument);
// In place: a request kept from one RCPT to the next reuses its strings' room.
void FillRecipientRequest(RecipientRequest& request, const SessionState& state,
                          const MailRecord& mail, std::string_view argument);
DataRequest MakeDataRequest(const SessionState& state, const MailRecord& mail);
CloseReport MakeCloseReport(const SessionState& state, SessionEnd how);

}  // namespace smtp

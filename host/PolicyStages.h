// PolicyStages - one policy server as a link of the program's stage chain: at each stage it is
// asked at, the request's attributes from the session and the command, and the decision from
// its action.
//
// What cannot be served never passes in silence: a server that cannot be asked, or answers
// nonsense, refuses with 451 and an error line (fail-open: an error line, and the stage goes on
// while the server is down or slow); an action the program does not serve is printed with the
// server's name and taken as DUNNO.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/types/StageEvents.h"
#include "host/PolicyClient.h"
#include "host/PolicyOption.h"
#include "host/PolicyProtocol.h"

namespace smtp::host {

class PolicyStages {
 public:
  // error prints a line on standard error. instance tells this worker's requests from other
  // workers' (the instance attribute).
  PolicyStages(Platform& platform, const PolicyOption& option,
               std::function<void(const std::string&)> error, uint32_t instance);
  PolicyStages(const PolicyStages&) = delete;
  PolicyStages& operator=(const PolicyStages&) = delete;

  // The link: handlers for the stages it is asked at, and for MAIL and Close, which keep count
  // of each session's transactions. It refers to this object, which must outlive it.
  StageEvents Link();

  // The reply to a stage the server could not decide.
  static HostReply Unavailable();

 private:
  // Sends attributes; decision hears the action (at the stage named state).
  void Ask(PolicyAttributes attributes, std::string state, StageDecision decision);
  void Decide(const std::optional<std::string>& action, const PolicyClient::Failure& failure,
              const std::string& state, StageDecision& decision);
  // The attributes every request has, from the session's facts.
  PolicyAttributes Attributes(const SessionFacts& facts, std::string_view state);
  std::string Name() const { return "policy server " + client_.Address().Text(); }

  PolicyClient client_;
  PolicyOption option_;
  std::function<void(const std::string&)> error_;
  uint32_t instance_;
  std::map<uint64_t, uint32_t> transactions_;  // each open session's MAIL count
};

}  // namespace smtp::host

// PolicyOption - one --policy: the server's address, the stages it is asked at, its time-out,
// and whether the mail goes on when it cannot be asked.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SMTPServer/types/EndpointAddress.h"

namespace smtp::host {

// The stages a policy server can be asked at, by their protocol_state.
enum class PolicyStage { Connect, Helo, Mail, Rcpt, Data, EndOfMessage };

struct PolicyOption {
  EndpointAddress address;
  std::vector<PolicyStage> stages{PolicyStage::Rcpt};
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // When the server is down or slow past its time-out, the stage accepts (with an error line)
  // instead of refusing with 451. An answer that breaks the protocol refuses all the same.
  bool failOpen = false;

  bool Asks(PolicyStage stage) const;
  bool operator==(const PolicyOption&) const = default;
};

// "ADDRESS[,STAGE...][,timeout=SECONDS][,fail-open]", STAGE one of connect, helo, mail, rcpt,
// data, eom (default rcpt); or nullopt with why in *error (naming text).
std::optional<PolicyOption> ParsePolicyOption(std::string_view text, std::string* error);

// What --help says of the option.
extern const char* const kPolicyOptionHelp;

}  // namespace smtp::host

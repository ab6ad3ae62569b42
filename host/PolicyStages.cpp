// PolicyStages - requests made from the stages, decisions made from the actions.
#include "host/PolicyStages.h"

#include <cstdio>
#include <utility>

#include "host/EventPrinter.h"

namespace smtp::host {

namespace {

using Kind = PolicyAction::Kind;

// The key size of the cipher OpenSSL names, as the attribute gives it (0 when unknown or clear).
std::string KeySize(const std::string& cipher) {
  if (cipher.empty()) return "0";
  if (cipher.find("256") != std::string::npos || cipher.find("CHACHA20") != std::string::npos) {
    return "256";
  }
  if (cipher.find("128") != std::string::npos) return "128";
  return "0";
}

// The first parameter with exactly this keyword counts. A missing one and one without a value both
// give an empty string.
std::string Parameter(const std::vector<EnvelopeParameter>& parameters, std::string_view name) {
  for (const auto& parameter : parameters) {
    if (parameter.Keyword == name) return parameter.Value;
  }
  return {};
}

// The path of a MAIL argument as sent ("FROM:<a@example.org> SIZE=10"): between its brackets.
std::string MailPath(std::string_view argument) {
  const size_t open = argument.find('<');
  const size_t close = argument.find('>', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return {};
  return std::string(argument.substr(open + 1, close - open - 1));
}

// Replaces a value in place and so keeps the order; a name that is not in the list is ignored, so
// a new attribute must first be added to Attributes.
void Set(PolicyAttributes& attributes, std::string_view name, std::string value) {
  for (auto& [key, held] : attributes) {
    if (key == name) {
      held = std::move(value);
      return;
    }
  }
}

}  // namespace

PolicyStages::PolicyStages(Platform& platform, const PolicyOption& option,
                           std::function<void(const std::string&)> error, uint32_t instance)
    : client_(platform, option.address, option.timeout),
      option_(option),
      error_(std::move(error)),
      instance_(instance) {}

// A 4xx reply, so that the client may try the mail again once the server can be asked.
HostReply PolicyStages::Unavailable() {
  return HostReply{451, "4.3.5", "Policy check unavailable, try again later"};
}

PolicyAttributes PolicyStages::Attributes(const SessionFacts& facts, std::string_view state) {
  // The three hex numbers are the worker, the session and its count of MAIL commands: 26, 2 and 1
  // give "1a.2.1". Requests from MAIL to the end of one message thus share a value, and the next
  // MAIL changes it. At most 34 characters and the NUL are written, so 64 are enough. A session
  // not yet counted gets an entry of 0 here, which Close removes.
  char instance[64];
  std::snprintf(instance, sizeof instance, "%x.%llx.%x", instance_,
                static_cast<unsigned long long>(facts.Session), transactions_[facts.Session]);
  return {
      {"request", "smtpd_access_policy"},
      {"protocol_state", std::string(state)},
      {"protocol_name", facts.Extended ? "ESMTP" : "SMTP"},
      {"helo_name", facts.Greeting},
      {"queue_id", ""},
      {"sender", ""},
      {"recipient", ""},
      {"recipient_count", "0"},
      {"client_address", facts.ClientAddress},
      {"client_name", "unknown"},
      {"reverse_client_name", "unknown"},
      {"instance", instance},
      {"sasl_method", ""},
      {"sasl_username", facts.User},
      {"sasl_sender", ""},
      {"size", "0"},
      {"ccert_subject", ""},
      {"ccert_issuer", ""},
      {"ccert_fingerprint", ""},
      {"ccert_pubkey_fingerprint", ""},
      {"encryption_protocol", facts.TlsProtocol},
      {"encryption_cipher", facts.TlsCipher},
      {"encryption_keysize", KeySize(facts.TlsCipher)},
      {"etrn_domain", ""},
      {"stress", ""},
      {"client_port", std::to_string(facts.ClientPort)},
      {"policy_context", ""},
      {"server_address", facts.ServerAddress},
      {"server_port", std::to_string(facts.ServerPort)},
  };
}

// Each handler builds the common attributes, sets those its stage knows and hands the decision to
// Ask. The request is read only before that, as the answer may come after the handler has
// returned. A stage that is not asked gets no handler, except MAIL, which must count all the same.
StageEvents PolicyStages::Link() {
  StageEvents link;
  if (option_.Asks(PolicyStage::Connect)) {
    link.Connect = [this](const ConnectRequest& request, StageDecision decision) {
      Ask(Attributes(request, "CONNECT"), "CONNECT", std::move(decision));
    };
  }
  if (option_.Asks(PolicyStage::Helo)) {
    link.Greeting = [this](const GreetingRequest& request, StageDecision decision) {
      const char* state = request.Ehlo ? "EHLO" : "HELO";
      auto attributes = Attributes(request, state);
      // The name and the verb come from the command being decided, in place of what the session's
      // facts hold.
      Set(attributes, "helo_name", request.Name);
      Set(attributes, "protocol_name", request.Ehlo ? "ESMTP" : "SMTP");
      Ask(std::move(attributes), state, std::move(decision));
    };
  }
  link.Sender = [this](const SenderRequest& request, StageDecision decision) {
    // Counted before the attributes are built, so that the MAIL request already carries its own
    // transaction's number.
    ++transactions_[request.Session];
    if (!option_.Asks(PolicyStage::Mail)) return decision.Accept();
    auto attributes = Attributes(request, "MAIL");
    Set(attributes, "sender", request.Path);
    const std::string size = Parameter(request.Parameters, "SIZE");
    // With no SIZE given, the size stays "0".
    if (!size.empty()) Set(attributes, "size", size);
    Ask(std::move(attributes), "MAIL", std::move(decision));
  };
  if (option_.Asks(PolicyStage::Rcpt)) {
    link.Recipient = [this](const RecipientRequest& request, StageDecision decision) {
      auto attributes = Attributes(request, "RCPT");
      // Here the sender is the MAIL argument, not a bare path as at MAIL, so the path has to be
      // cut out of it.
      Set(attributes, "sender", MailPath(request.Sender));
      Set(attributes, "recipient", request.Path);
      Ask(std::move(attributes), "RCPT", std::move(decision));
    };
  }
  if (option_.Asks(PolicyStage::Data)) {
    link.Data = [this](const DataRequest& request, StageDecision decision) {
      auto attributes = Attributes(request, "DATA");
      Set(attributes, "sender", MailPath(request.Sender));
      Set(attributes, "recipient_count", std::to_string(request.Recipients.size()));
      // Only a lone recipient can be named; with more, the attribute stays empty and
      // recipient_count tells how many there are.
      if (request.Recipients.size() == 1) Set(attributes, "recipient", request.Recipients[0].Path);
      Ask(std::move(attributes), "DATA", std::move(decision));
    };
  }
  if (option_.Asks(PolicyStage::EndOfMessage)) {
    link.Message = [this](const Envelope& envelope, MessageDecision decision) {
      auto attributes = Attributes(envelope, "END-OF-MESSAGE");
      Set(attributes, "sender", envelope.SenderPath);
      Set(attributes, "recipient_count", std::to_string(envelope.Recipients.size()));
      if (envelope.Recipients.size() == 1)
        Set(attributes, "recipient", envelope.Recipients[0].Path);
      // The size of the body as received, not the one the client declared at MAIL.
      Set(attributes, "size", std::to_string(envelope.Body.size()));
      // The message's one decision, through a stage decision of its own.
      StageDecision stage([decision](std::optional<StageVerdict> verdict) mutable {
        if (verdict) decision.Answer(std::move(*verdict));
      });
      Ask(std::move(attributes), "END-OF-MESSAGE", std::move(stage));
    };
  }
  // Without this the map would keep an entry for every session the worker ever had.
  link.Close = [this](const CloseReport& report) { transactions_.erase(report.Session); };
  return link;
}

// The callback may hold this because client_ is a member and never answers once destroyed. It
// keeps its own state and decision until then.
void PolicyStages::Ask(PolicyAttributes attributes, std::string state, StageDecision decision) {
  client_.Ask(FormatPolicyRequest(attributes),
              [this, state = std::move(state), decision = std::move(decision)](
                  std::optional<std::string> action, const PolicyClient::Failure& failure) mutable {
                Decide(action, failure, state, decision);
              });
}

// Each path settles the decision exactly once; a stage left without an answer would keep the
// session waiting.
void PolicyStages::Decide(const std::optional<std::string>& action,
                          const PolicyClient::Failure& failure, const std::string& state,
                          StageDecision& decision) {
  const std::string where = "smtpserver: " + Name() + " at " + state + ": ";
  if (!action) {
    // Fail-open covers a server that is down or slow; garbage refuses even then.
    const bool open = option_.failOpen && !failure.garbage;
    error_(where + failure.why +
           (open ? "; taken as DUNNO (fail-open)" : "; the client was told 451"));
    return open ? decision.Accept() : decision.Refuse(Unavailable());
  }
  const PolicyAction read = ReadPolicyAction(*action);
  switch (read.kind) {
    case Kind::Accept:
      return decision.Accept();
    case Kind::Refuse:
      return decision.Refuse(read.reply);
    case Kind::Notice:
      // The server chose these words, so they are escaped before they reach a terminal.
      error_(where + EscapeForTerminal(*action));
      return decision.Accept();
    case Kind::Unknown:
      error_(where + EscapeForTerminal(read.text) + "; the client was told 451");
      return decision.Refuse(Unavailable());
    // Understood but not carried out: these three alone leave the switch, to be printed below and
    // accepted. A PREPEND without a proper header was read as Unknown and has been refused above.
    case Kind::Prepend:
    case Kind::Discard:
    case Kind::NotServed:
      break;
  }
  error_(where + "answered \"" + EscapeForTerminal(*action) +
         "\", which this program does not serve: taken as DUNNO");
  decision.Accept();
}

}  // namespace smtp::host

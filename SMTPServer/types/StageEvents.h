// StageEvents - the stage sink: the host decides at each stage of a session, now or later.
//
// One sink, with a handler per stage; each is optional, and a stage whose handler is empty is
// passed as if accepted, costing nothing. A host that advises no stage sink is served exactly as
// one that never heard of them.
//
// Each handler but Close gets a decision, which it answers during the call or later on the
// loop's thread (after asking a database, say); other sessions go on meanwhile. Accepted, the
// session goes on with the usual reply; refused, the client gets the host's reply (one line or
// several, each a 4xx or 5xx line without CR or LF, all of one code) and the stage changes
// nothing:
//   Connect    asked before the session is counted. Refused: the host's reply in place of the
//              greeting, then the end of the connection, with no slot kept, no change of
//              SessionCount and no Connections event. Accepted: admitted, then the greeting.
//   Greeting   each HELO or EHLO. Refused: the session's earlier greeting (if any) stands.
//   Sender     each MAIL the server would take. Refused: no transaction begins, and the
//              record's Sender keeps what it had.
//   Recipient  each RCPT the server would take. Refused: the recipient is no part of the
//              message (no copy, no spool file, no NewMailData), and the record's Recipient
//              keeps what it had.
//   Data       DATA with at least one recipient, before 354. Refused: the transaction ends.
//   Message    the end of the message, after every MessageEvents sink has accepted it (they are
//              asked first, synchronously, as always); before any reply or delivery.
//   Close      once per session whose Connect was asked (or that began, without a Connect
//              handler), when it has ended; a notice, with nothing to decide.
// After HELO the stages get the arguments as sent, unread (the record keeps them so); after
// EHLO also their paths and parameters.
//
// Replies go out in the order of the commands, whatever order the host answers in. Commands
// sent ahead (pipelining) are read and their stages asked as their lines arrive, up to a bound
// of decisions waiting per session (never less than the recipient limit); Connect, Data and
// Message stop the session's reading until they are answered. While a decision waits, the
// session's inactivity countdown is stopped, and the wait is bounded by Timeout instead: no
// answer in time refuses with "451 ... no decision in time" (Connect: "421", and the connection
// ends); with Timeout 0 a decision waits as long as the session does.
//
// The host's faults, each reported to the loop's error callback and giving the client one clear
// reply: a handler that throws, or a decision dropped unanswered (451; Connect: 421); a reply
// that is no 4xx/5xx line (451); a Message decision of mixed verdicts per recipient in an SMTP
// session, where one reply covers every recipient (451, nothing delivered). A decision answered
// twice keeps its first answer, and the second is reported. An answer the session no longer
// waits for (it has ended, timed out, or the server is gone) changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SMTPServer/types/MessageEvents.h"
#include "SMTPServer/types/SessionEnd.h"
#include "SMTPServer/types/SessionFacts.h"

namespace smtp {

// The verdict of one stage: MessageVerdict's Accept, or Refuse with a line, a record, or the
// records of a reply of several lines.
using StageVerdict = MessageVerdict;

// Each request begins with the session's facts (SessionFacts), as the Envelope does.
struct ConnectRequest : SessionFacts {
  // Before any greeting or login: Greeting and User are empty. Over implicit TLS the handshake
  // has ended, so TlsProtocol and TlsCipher are set.
  bool Proxied = false;  // the client's address came in a trusted balancer's PROXY header
};

struct GreetingRequest : SessionFacts {  // Greeting and Extended: the earlier one's, if any
  std::string Name;                      // the argument of this HELO or EHLO, as sent
  bool Ehlo = false;                     // this one is EHLO
};

struct SenderRequest : SessionFacts {
  std::string Argument;  // the MAIL argument as sent ("FROM:<a@example.org> SIZE=100")
  std::string Path;      // between its angle brackets (after HELO: as far as it reads)
  std::vector<EnvelopeParameter> Parameters;  // after EHLO; none after HELO
};

struct RecipientRequest : SessionFacts {
  std::string Sender;    // the MAIL argument of the transaction, as sent
  std::string Argument;  // the RCPT argument as sent ("TO:<bob@example.test>")
  std::string Path;
  std::vector<EnvelopeParameter> Parameters;  // after EHLO; none after HELO
  // The recipients accepted so far in the transaction, in order (their decisions answered
  // Accept; those still waiting are not among them).
  std::vector<EnvelopeRecipient> Accepted;
};

struct DataRequest : SessionFacts {
  std::string Sender;
  std::vector<EnvelopeRecipient> Recipients;  // every accepted recipient, in RCPT order
};

struct CloseReport : SessionFacts {  // as they stood at the end
  SessionEnd How = SessionEnd::HungUp;
};

// The shared answer of one decision: the first answer counts. Answered and destroyed on the
// loop's thread only. deliver hears the answer once (the component's, or a test's own), or
// nullopt once every copy is gone unanswered; twice hears each later answer.
template <class Answer>
class Decision {
 public:
  using Deliver = std::function<void(std::optional<Answer>)>;
  explicit Decision(Deliver deliver, std::function<void()> twice = {});

  // Who hears the answer, for the component's own use: Hear once (nullopt when the last copy
  // goes unanswered, which the owner of a Pending that outlives its copies does itself), and
  // HearTwice for each later answer. The component reuses one once no copy of it is left.
  struct Pending {
    virtual ~Pending() = default;
    virtual void Hear(std::optional<Answer>&& answer) = 0;
    virtual void HearTwice() = 0;
    bool answered = false;
  };
  explicit Decision(std::shared_ptr<Pending> pending) : pending_(std::move(pending)) {}

 protected:
  void Give(Answer answer);

 private:
  struct Functions;
  std::shared_ptr<Pending> pending_;
};

// A stage's decision (every stage but Message).
class StageDecision : public Decision<StageVerdict> {
 public:
  using Decision::Decision;
  void Accept() { Give(StageVerdict::Accept()); }
  // "550 No such user here"; a line of another shape refuses with 451, reported.
  void Refuse(std::string line) { Give(StageVerdict::Refuse(std::move(line))); }
  void Refuse(HostReply reply) { Give(StageVerdict::Refuse(std::move(reply))); }
  void Answer(StageVerdict verdict) { Give(std::move(verdict)); }
};

// The Message stage's answer: one verdict for the message, or one per accepted recipient in
// RCPT order (PerRecipient).
struct MessageAnswer {
  std::vector<MessageVerdict> Verdicts;
  bool PerRecipient = false;
};

class MessageDecision : public Decision<MessageAnswer> {
 public:
  using Decision::Decision;
  void Accept() { Answer(MessageVerdict::Accept()); }
  void Refuse(std::string line) { Answer(MessageVerdict::Refuse(std::move(line))); }
  void Refuse(HostReply reply) { Answer(MessageVerdict::Refuse(std::move(reply))); }
  void Answer(MessageVerdict verdict) { Give({{std::move(verdict)}, false}); }
  // One verdict per recipient of the envelope, in its order; another count is the host's
  // fault (451, reported). In an SMTP session the verdicts must agree (else 451, reported).
  void AnswerEach(std::vector<MessageVerdict> verdicts) { Give({std::move(verdicts), true}); }
};

// The sink. Its handlers are read as each stage comes, so a host may set them at any time on
// the loop's thread; a request is valid during the call only (a handler that answers later
// copies what it needs). The Message envelope's Body likewise.
struct StageEvents {
  std::function<void(const ConnectRequest&, StageDecision)> Connect;
  std::function<void(const GreetingRequest&, StageDecision)> Greeting;
  std::function<void(const SenderRequest&, StageDecision)> Sender;
  std::function<void(const RecipientRequest&, StageDecision)> Recipient;
  std::function<void(const DataRequest&, StageDecision)> Data;
  std::function<void(const Envelope&, MessageDecision)> Message;
  std::function<void(const CloseReport&)> Close;
};

extern template class Decision<StageVerdict>;
extern template class Decision<MessageAnswer>;

}  // namespace smtp

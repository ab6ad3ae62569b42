// HostStages - the tickets, their answers, their order and their time.
#include "SMTPServer/protocol/HostStages.h"

#include <algorithm>
#include <utility>

#include "SMTPServer/protocol/StageRequests.h"
#include "SMTPServer/types/SMTPError.h"
#include "SMTPServer/wire/Limits.h"
#include "SMTPServer/wire/Replies.h"

namespace smtp {
namespace {

// Asks the host to decide at stages of a session and sends the resulting replies in the order the
// stages were raised. Raised calls the handler and either takes an immediate accept or queues a
// ticket, to which Keep attaches the follow-up work. Settle works from the front of a slot's queue
// and stops at the first unanswered ticket. A late answer travels through Heard, a later loop turn
// and Answered, while one countdown bounds the wait. Host code and replies can end a session, so
// the session is checked again after them.
void Report(SMTPServerModule& table, std::string what) {
  try {
    throw SMTPError(ErrorNumber::InvalidArgument, std::move(what));
  } catch (...) {
    table.Loop().ReportError(std::current_exception());
  }
}

}  // namespace

HostStages::HostStages(Platform& platform, SMTPServerModule& table, InactivityTimeout& timeouts,
                       SlotDispatch& dispatch)
    : table_(table),
      timeouts_(timeouts),
      dispatch_(dispatch),
      timers_(platform, [this](int16_t Index, uint32_t run) { OnTimer(Index, run); }) {
  table_.Gate = this;
}

// The reset is lazy, done by the first look-up under a new session, so look the slot up again
// after code that could have ended the session.
HostStages::SlotStages& HostStages::Slot(int16_t Index) {
  SlotStages& slot = slots_[SMTPServerModule::Slot(Index)];
  // A slot's queue belongs to one session: the next one starts with none.
  if (slot.Session != table_.Session(Index)) {
    slot = SlotStages();
    slot.Session = table_.Session(Index);
  }
  return slot;
}

const HostStages::SlotStages& HostStages::Slot(int16_t Index) const {
  // A const look-up can't reset a stale slot, so it shows this shared empty one instead.
  static const SlotStages none;
  const SlotStages& slot = slots_[SMTPServerModule::Slot(Index)];
  return slot.Session == table_.Session(Index) ? slot : none;
}

size_t HostStages::Bound() const {
  // If the table allows 1000 recipients and the built-in limit were 100, the bound would be 1001.
  return std::max<size_t>(table_.Limits.MaxRecipients, limits::MaxRecipients) + 1;
}

bool HostStages::TicketsHold(int16_t Index) const {
  const SlotStages& slot = Slot(Index);
  // An answered ticket counts too for as long as it stays in the queue.
  return slot.keptLine || slot.queue.size() >= Bound() ||
         std::any_of(slot.queue.begin(), slot.queue.end(),
                     [](const Ticket& t) { return t.How != Wait::Reads; });
}

// After Kept the caller must call Keep before raising anything else: Apply calls Accepted without
// testing it, and an empty function would throw.
HostStages::Outcome HostStages::Raised(int16_t Index, Wait wait, Raise raise) {
  SlotStages& slot = Slot(Index);
  const bool alone = slot.queue.empty();
  if (!raise.call && alone) return Outcome::AcceptedNow;  // nothing to ask, nothing before it
  const uint32_t id = ++slot.nextId;
  // There is no handler, but earlier tickets wait: an already accepted ticket holds this stage's
  // place, so its work can't overtake theirs.
  if (!raise.call) {
    Ticket& asked = slot.queue.emplace_back();
    asked.Id = id;
    asked.How = wait;
    asked.Answered = true;
    asked.Verdict = StageVerdict::Accept();
    return Outcome::Kept;
  }
  const SessionId session = table_.Session(Index);
  // The last ticket's receiver, unless the host kept a copy of its decision (or a handler's call
  // asks again meanwhile, which then makes its own).
  std::shared_ptr<Answering> receiver = std::move(answering_);
  // Reusing a receiver that a kept decision still points to would let that old decision answer the
  // new ticket.
  if (!receiver || receiver.use_count() > 1) receiver = std::make_shared<Answering>();
  receiver->answered = false;
  receiver->self = this;
  receiver->Index = Index;
  receiver->session = session;
  receiver->id = id;
  receiver->alive = answers_.CurrentStamp();
  // The ticket is queued once the call returns, and only if it must wait: an answer inside the
  // call is kept in the slot till then.
  slot.inCall = true;
  slot.call = Call();
  try {
    raise.call(raise.context, StageDecision(receiver));
  } catch (...) {
    table_.Loop().ReportError(std::current_exception());
    // Read directly, since Slot() would wipe the entry if the handler had ended the session.
    SlotStages& now = slots_[SMTPServerModule::Slot(Index)];
    // A verdict given before the throw stands; a missing or dropped one becomes the fixed failure
    // reply.
    if (now.inCall && now.Session == session && (!now.call.Answered || !now.call.Verdict)) {
      now.call.Answered = true;
      now.call.Verdict = std::nullopt;
      now.call.Fixed = wait == Wait::Connect ? &replies::ConnectFailed : &replies::LocalError;
    }
  }
  // No copy left: kept for the next ticket, and if unanswered, dropped as the last copy's end
  // would tell.
  if (receiver.use_count() == 1) {
    // Must run while inCall is still set, so that Heard records the missing verdict in the slot's
    // call. Setting answered first keeps the destructor from telling it again.
    if (!std::exchange(receiver->answered, true)) receiver->Hear({});
    answering_ = std::move(receiver);
  }
  if (!table_.SameSession(Index, session)) return Outcome::Gone;
  SlotStages& now = Slot(Index);
  now.inCall = false;
  Call& call = now.call;
  // Only a lone ticket may skip the queue. If one is still waiting, a second that is accepted
  // inside its call is queued behind it all the same.
  if (alone && call.Answered && call.Verdict && call.Verdict->Accepted() && !call.Fixed) {
    return Outcome::AcceptedNow;
  }
  Ticket& asked = now.queue.emplace_back();
  asked.Id = id;
  asked.How = wait;
  asked.Answered = call.Answered;
  asked.Verdict = std::move(call.Verdict);
  asked.Fixed = call.Fixed;
  // Tickets queued behind this one share its countdown, which runs until the queue empties or time
  // is up.
  if (alone && !asked.Answered) FirstWaits(Index);
  return Outcome::Kept;
}

void HostStages::Answering::Hear(std::optional<StageVerdict>&& v) {
  // self is a plain pointer, so the stamp is tested before it is used.
  if (alive.Current()) self->Heard(Index, session, id, std::move(v));
}

void HostStages::Answering::HearTwice() {
  if (alive.Current())
    Report(self->table_, "a stage decision was answered twice; its first answer stands");
}

// Losing the last copy unanswered counts as an answer without a verdict, which Refuse turns into a
// failure reply.
HostStages::Answering::~Answering() {
  if (answered || !self) return;
  try {
    Hear({});
  } catch (...) {
    // Dropped on the way out: the session's own countdown still ends its wait.
  }
}

void HostStages::Heard(int16_t Index, SessionId session, uint32_t id,
                       std::optional<StageVerdict>&& v) {
  SlotStages& now = slots_[SMTPServerModule::Slot(Index)];
  if (now.inCall && now.Session == session && now.nextId == id) {
    // Answered inside the handler's call: settled as the call returns.
    if (!now.call.Answered) {
      now.call.Answered = true;
      now.call.Verdict = std::move(v);
    }
    return;
  }
  // A late answer is applied on a later turn, never inside the host's own call, and through the
  // slot's dispatch.
  table_.Loop().Later(
      [this, Index, session, id, v = std::move(v), alive = answers_.CurrentStamp()]() mutable {
        if (!alive.Current()) return;
        dispatch_.Run(Index, [this, Index, session, id, v = std::move(v)]() mutable {
          Answered(Index, session, id, std::move(v));
        });
      });
}

void HostStages::Keep(int16_t Index, std::function<void()> accepted,
                      std::function<void()> refused) {
  SlotStages& slot = Slot(Index);
  for (Ticket& ticket : slot.queue) {
    // nextId is the newest ticket's number, and ReplyInTurn advances it too, so Keep has to follow
    // its Raised directly.
    if (ticket.Id != slot.nextId) continue;
    ticket.Accepted = std::move(accepted);
    ticket.Refused = std::move(refused);
  }
  // Sends what was already decided inside the handler's call, if nothing before it waits.
  Settle(Index);
}

void HostStages::ReplyInTurn(int16_t Index, const Reply& reply) {
  SlotStages& slot = Slot(Index);
  if (slot.queue.empty()) return table_.SendReply(Index, reply);
  Ticket& ticket = slot.queue.emplace_back();
  ticket.Id = ++slot.nextId;
  ticket.Answered = true;
  // Only the address is kept, so the reply must outlive its time in the queue. Apply sends it by
  // the refusal path, with no Refused to run.
  ticket.Fixed = &reply;
}

void HostStages::Defer(int16_t Index, std::string_view line) {
  SlotStages& slot = Slot(Index);
  // There is room for one line; the flag makes TicketsHold true until Settle takes the line out.
  slot.keptLine = true;
  slot.kept.assign(line);
}

void HostStages::Forget(int16_t Index) {
  slots_[SMTPServerModule::Slot(Index)] = SlotStages();
  timers_.Stop(Index);
}

HostStages::Ticket* HostStages::Find(int16_t Index, uint32_t id) {
  for (Ticket& ticket : Slot(Index).queue) {
    if (ticket.Id == id) return &ticket;
  }
  return nullptr;
}

void HostStages::Answered(int16_t Index, SessionId session, uint32_t id,
                          std::optional<StageVerdict> v) {
  if (!table_.SameSession(Index, session)) return;
  Ticket* ticket = Find(Index, id);
  if (!ticket || ticket->Answered) return;  // timed out, or the session ended meanwhile
  ticket->Answered = true;
  ticket->Verdict = std::move(v);
  // Compared before and after settling, so resume_ runs only when this answer is what released the
  // slot.
  const bool held = Holding(Index);
  Settle(Index);
  if (held && table_.SameSession(Index, session) && !Holding(Index) && resume_) resume_(Index);
}

void HostStages::Settle(int16_t Index) {
  SlotStages& slot = Slot(Index);
  // Work run by Apply may raise a stage and come back here through Keep; the inner call returns
  // and the outer loop picks up the new ticket.
  if (slot.settling || slot.inCall) return;
  const SessionId session = table_.Session(Index);
  slot.settling = true;
  while (table_.SameSession(Index, session)) {
    SlotStages& now = Slot(Index);
    if (now.queue.empty()) {
      if (!now.keptLine) break;
      now.keptLine = false;
      const std::string line = std::move(now.kept);
      now.kept.clear();
      NoneWaits(Index);
      // The line may raise a stage of its own, whose Keep must be able to settle, so the guard is
      // lifted while it runs.
      now.settling = false;
      if (run_) run_(Index, line);
      if (!table_.SameSession(Index, session)) return;
      Slot(Index).settling = true;
      continue;
    }
    // With ticket 1 waiting, 2 refused and 3 accepted, nothing happens until 1 is answered; then
    // all three are applied in order.
    if (!now.queue.front().Answered) break;
    // Taken out of the queue before Apply, whose callbacks may add tickets or end the session.
    Ticket ticket = std::move(now.queue.front());
    now.queue.pop_front();
    // Done before Apply, because Accepted may raise a stage that starts a new countdown, and
    // stopping afterwards would cancel it.
    if (now.queue.empty() && !now.keptLine) NoneWaits(Index);
    Apply(Index, ticket);
  }
  if (table_.SameSession(Index, session)) Slot(Index).settling = false;
}

void HostStages::Apply(int16_t Index, Ticket& ticket) {
  if (ticket.Verdict && ticket.Verdict->Accepted() && !ticket.Fixed) return ticket.Accepted();
  // The undoing work runs before the client hears the refusal.
  if (ticket.Refused) ticket.Refused();
  const SessionId session = table_.Session(Index);
  Refuse(Index, ticket);
  // A refused Connect: the host's line in place of the greeting, and no session.
  if (ticket.How == Wait::Connect && table_.SameSession(Index, session)) {
    // Set before the session ends, since Ended copies this value into the close report.
    table_.State(Index).Ending = SessionEnd::Refused;
    timeouts_.EndSession(Index);
  }
}

void HostStages::Refuse(int16_t Index, const Ticket& ticket) {
  const Reply& failed = ticket.How == Wait::Connect ? replies::ConnectFailed : replies::LocalError;
  // A fixed reply comes first, so a timeout or a throwing handler isn't also reported as a dropped
  // decision.
  if (ticket.Fixed) return table_.SendReply(Index, *ticket.Fixed);
  if (!ticket.Verdict) {
    Report(table_, "a stage decision was dropped unanswered; the client was told " +
                       std::to_string(failed.Code));
    return table_.SendReply(Index, failed);
  }
  if (!IsSendable(*ticket.Verdict)) {
    Report(table_, "a stage handler answered \"" + ticket.Verdict->Reply().substr(0, 80) +
                       "\", which is no 4xx or 5xx reply; the client was told " +
                       std::to_string(failed.Code));
    return table_.SendReply(Index, failed);
  }
  std::string text;
  table_.SendReply(Index, ReplyOf(*ticket.Verdict, table_.State(Index).Replies, text));
}

void HostStages::AskConnect(int16_t Index, std::function<void()> admitted) {
  // Only the admitted path is passed on; Apply itself ends the session on a refusal.
  const SessionState& state = table_.State(Index);
  AskStage(Index, Wait::Connect, &StageEvents::Connect,
           MakeConnectRequest(state, state.Header.Proxied().has_value()), std::move(admitted));
}

void HostStages::Ended(int16_t Index) {
  timers_.Stop(Index);
  if (!Asks(&StageEvents::Close)) return;
  const SessionState& state = table_.State(Index);
  // On a turn of its own: the end may come in the middle of the server's own work (a restart).
  table_.Loop().Later(
      [this, report = MakeCloseReport(state, state.Ending), alive = answers_.CurrentStamp()] {
        // The report was built beforehand, as the slot may serve another session by now; the sink
        // is asked for again because it may have changed.
        if (!alive.Current() || !Asks(&StageEvents::Close)) return;
        try {
          Sink()->Close(report);
        } catch (...) {
          table_.Loop().ReportError(std::current_exception());
        }
      });
}

void HostStages::FirstWaits(int16_t Index) {
  // The host's time, not the client's silence: the session's Timeout bounds the wait instead.
  timeouts_.StopTimer(Index);
  timers_.Start(Index, table_.SMTPTimeout(Index).Interval());
}

void HostStages::NoneWaits(int16_t Index) {
  timers_.Stop(Index);
  // The client's own inactivity time starts afresh, so the host's delay isn't charged to it.
  timeouts_.ResetTimeout(Index);
}

void HostStages::OnTimer(int16_t Index, uint32_t run) {
  const SessionId session = table_.Session(Index);
  dispatch_.Run(Index, [this, Index, run, session] {
    // The dispatch may run this later, so a countdown stopped or restarted meanwhile is recognised
    // by its run number and ignored.
    if (!timers_.Current(Index, run)) return;
    if (!table_.SameSession(Index, session)) return;
    timers_.Stop(Index);
    // Every ticket still unanswered is refused for want of a decision.
    const bool held = Holding(Index);
    for (Ticket& ticket : Slot(Index).queue) {
      if (ticket.Answered) continue;
      // An answer that comes after this finds the ticket answered, or gone, and changes nothing.
      ticket.Answered = true;
      ticket.Fixed =
          ticket.How == Wait::Connect ? &replies::NoDecisionAtConnect : &replies::NoDecision;
    }
    Settle(Index);
    if (held && table_.SameSession(Index, session) && !Holding(Index) && resume_) resume_(Index);
  });
}

}  // namespace smtp

// HostStages - the host's decisions at the stages of a session (StageEvents), in command order.
//
// A command whose stage the host decides becomes a ticket of its session's queue; its
// continuation (what the command does once accepted, its usual reply included) runs when the
// ticket reaches the head of the queue answered, so replies go out in the order of the commands
// whatever order the host answers in. Only RCPT tickets wait together (up to Bound); any other
// stage, or any other command behind a waiting RCPT, holds the session's reading until the
// queue is empty. While a ticket waits the session's countdown is stopped and the slot's
// decision timer (the session's Timeout) bounds the wait. An answer inside the handler's call is
// settled as the call returns; a later one on a turn of the loop of its own.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/InactivityTimeout.h"
#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SessionGate.h"
#include "SMTPServer/connection/SlotDispatch.h"
#include "SMTPServer/connection/SlotTimers.h"
#include "SMTPServer/types/StageEvents.h"

namespace smtp {

class HostStages final : public SessionGate {
 public:
  HostStages(Platform& platform, SMTPServerModule& table, InactivityTimeout& timeouts,
             SlotDispatch& dispatch);

  // The sink, when one is advised.
  StageEvents* Sink() const { return table_.Events().StageSink(); }

  // SessionGate: the Connect stage, and Close.
  bool AsksConnect() const override { return Asks(&StageEvents::Connect); }
  void AskConnect(int16_t Index, std::function<void()> admitted) override;
  void Ended(int16_t Index) override;

  // How a ticket waits: the session reads on (a RCPT), or holds its reading until answered; a
  // Connect also ends the connection when refused, with 421 for the host's faults.
  enum class Wait : uint8_t { Reads, Holds, Connect };

  // Whether the sink has a handler for the stage.
  template <class Handler>
  bool Asks(Handler StageEvents::*handler) const {
    const StageEvents* sink = Sink();
    return sink && static_cast<bool>(sink->*handler);
  }
  // What a ticket asks the host: given the decision, raises the stage's handler. Called at once,
  // never kept, so it refers to the caller's callable (null: nothing to ask).
  struct Raise {
    const void* context = nullptr;
    void (*call)(const void*, StageDecision) = nullptr;
    template <class F>
    static Raise To(const F& f) {
      return {&f,
              [](const void* c, StageDecision d) { (*static_cast<const F*>(c))(std::move(d)); }};
    }
  };
  // Asks the host (see Wait); accepted runs once the ticket is answered Accept and its turn has
  // come (at once, costing no ticket, when the host accepts during the call and nothing waits
  // before it), refused before a refusal of any kind is sent.
  template <class Accepted, class Refused = void (*)()>
  void Ask(int16_t Index, Wait wait, Raise raise, Accepted&& accepted,
           Refused&& refused = nullptr) {
    const Outcome outcome = Raised(Index, wait, raise);
    if (outcome == Outcome::AcceptedNow) return accepted();
    if (outcome == Outcome::Gone) return;
    Keep(Index, Kept(std::forward<Accepted>(accepted)),
         std::function<void()>(std::forward<Refused>(refused)));
  }
  // What a continuation keeps for a later turn: a callable with Kept() copies only then what it
  // refers to (an accepted-at-once stage then copies nothing).
  template <class F>
  static std::function<void()> Kept(F&& f) {
    if constexpr (requires { f.Kept(); }) {
      return f.Kept();
    } else {
      return std::function<void()>(std::forward<F>(f));
    }
  }
  // Asks the stage's handler with request (passed as if accepted when it has none).
  template <class Request, class Handler, class Accepted, class Refused = void (*)()>
  void AskStage(int16_t Index, Wait wait, Handler StageEvents::*handler, const Request& request,
                Accepted&& accepted, Refused&& refused = nullptr) {
    const auto call = [&](StageDecision d) { (Sink()->*handler)(request, std::move(d)); };
    Ask(Index, wait, Asks(handler) ? Raise::To(call) : Raise{}, std::forward<Accepted>(accepted),
        std::forward<Refused>(refused));
  }
  // A reply already known (a RCPT refused by the server itself) that must wait its turn behind
  // the tickets before it; sent at once when none waits.
  void ReplyInTurn(int16_t Index, const Reply& reply);
  // Whether tickets wait in the session's queue, and how many.
  bool Waiting(int16_t Index) const { return !Idle(Index); }
  size_t Outstanding(int16_t Index) const { return Idle(Index) ? 0 : Slot(Index).queue.size(); }
  // Whether the session's reading stops: a holding ticket, a command kept for later, or the
  // bound reached.
  bool Holding(int16_t Index) const { return !Idle(Index) && TicketsHold(Index); }
  // A command line that must wait until every ticket before it is settled: kept (a copy), run
  // once the queue is empty.
  void Defer(int16_t Index, std::string_view line);
  // How a kept line is run, and how the session's waiting text goes on once nothing holds.
  void RunWith(std::function<void(int16_t, std::string_view)> run) { run_ = std::move(run); }
  void AfterWait(std::function<void(int16_t Index)> resume) { resume_ = std::move(resume); }
  // The session has ended: its tickets and kept line go (their answers become stale).
  void Forget(int16_t Index);

  // The most tickets that wait together in one session.
  size_t Bound() const;

 private:
  struct Ticket {
    uint32_t Id = 0;
    Wait How = Wait::Reads;
    bool Answered = false;
    std::optional<StageVerdict> Verdict;  // answered without one: the host's fault, 451
    std::function<void()> Accepted;
    std::function<void()> Refused;
    // A reply the server gave itself, sent in the ticket's turn.
    const Reply* Fixed = nullptr;
  };
  // What the handler's call answered, for its ticket.
  struct Call {
    bool Answered = false;
    std::optional<StageVerdict> Verdict;
    const Reply* Fixed = nullptr;
  };
  struct SlotStages {
    SessionId Session{};
    std::deque<Ticket> queue;
    bool keptLine = false;
    std::string kept;
    uint32_t nextId = 0;
    bool settling = false;
    bool inCall = false;  // the handler of the newest ticket is being called
    Call call;
  };
  // What became of a ticket as it was raised: accepted at once with nothing before it (no
  // ticket kept), kept for its turn, or the session gone during the call.
  enum class Outcome : uint8_t { AcceptedNow, Kept, Gone };
  Outcome Raised(int16_t Index, Wait wait, Raise raise);
  // The newest ticket's continuations; then what can be settled is.
  void Keep(int16_t Index, std::function<void()> accepted, std::function<void()> refused);
  SlotStages& Slot(int16_t Index);
  const SlotStages& Slot(int16_t Index) const;
  // Holding, once some ticket waits.
  bool TicketsHold(int16_t Index) const;
  // No ticket waits for the slot's session: asked several times a command, so kept inline (a
  // queue left by an earlier session counts as none).
  bool Idle(int16_t Index) const {
    const SlotStages& slot = slots_[SMTPServerModule::Slot(Index)];
    return slot.queue.empty() || slot.Session != table_.Session(Index);
  }
  Ticket* Find(int16_t Index, uint32_t id);
  // Who hears a ticket's decision; one is reused while the host keeps no copy of it.
  struct Answering final : StageDecision::Pending {
    HostStages* self = nullptr;
    int16_t Index = 0;
    SessionId session{};
    uint32_t id = 0;
    EventSource::Stamp alive;
    void Hear(std::optional<StageVerdict>&& v) override;
    void HearTwice() override;
    ~Answering() override;
  };
  // A decision's answer, in the handler's call or later.
  void Heard(int16_t Index, SessionId session, uint32_t id, std::optional<StageVerdict>&& v);
  // The host's answer (or its absence) for a ticket; stale ones change nothing.
  void Answered(int16_t Index, SessionId session, uint32_t id, std::optional<StageVerdict> v);
  // Runs the continuations and replies of the answered tickets at the head, then the kept line.
  void Settle(int16_t Index);
  void Apply(int16_t Index, Ticket& ticket);
  void Refuse(int16_t Index, const Ticket& ticket);
  void FirstWaits(int16_t Index);
  void NoneWaits(int16_t Index);
  void OnTimer(int16_t Index, uint32_t run);

  SMTPServerModule& table_;
  InactivityTimeout& timeouts_;
  SlotDispatch& dispatch_;
  std::function<void(int16_t, std::string_view)> run_;
  std::function<void(int16_t)> resume_;
  std::array<SlotStages, SlotCount> slots_;
  SlotTimers timers_;  // the decision timers
  // Drops the answers (and their turns) of decisions that outlive the instance.
  EventSource answers_;
  std::shared_ptr<Answering> answering_;
};

}  // namespace smtp

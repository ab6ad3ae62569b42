// SMTPServerModule - the session table that every subsystem shares, its helpers, and the
// beginning and end of every session.
//
// One table per component instance (not per thread), so two instances can never touch each
// other's sessions. Every per-slot table covers all 32 slots, and so does the record of what the
// component keeps of a slot beyond them (Sessions, SessionRecord.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SMTPServer/connection/Base64Decoder.h"
#include "SMTPServer/connection/ClientLimitTable.h"
#include "SMTPServer/connection/IpAddress.h"
#include "SMTPServer/connection/MessageLoop.h"
#include "SMTPServer/connection/SessionGate.h"
#include "SMTPServer/connection/SessionRecord.h"
#include "SMTPServer/connection/Socket.h"
#include "SMTPServer/connection/Timer.h"
#include "SMTPServer/types/EventConnection.h"
#include "SMTPServer/types/Int16.h"
#include "SMTPServer/types/ListenSettings.h"
#include "SMTPServer/types/MessageLimits.h"
#include "SMTPServer/types/ReplySettings.h"
#include "SMTPServer/wire/Limits.h"
#include "SMTPServer/wire/Reply.h"

namespace smtp {

inline constexpr int16_t SlotCount = 32;
inline constexpr int16_t HighestSlot = SlotCount - 1;
// FindFreeConnection's answer when every slot it may hand out holds a session.
inline constexpr int16_t NoFreeSlot = -1;

// Envelope and text of a slot's current message.
struct MailRecord {
  std::string Sender;     // argument of the session's latest MAIL
  std::string Recipient;  // argument of its latest RCPT
  std::string Body;       // text collected in the data phase
};

// The instance's 65 child controls; they live as long as the instance.
struct Controls {
  std::unique_ptr<Socket> SMTPListen;
  std::array<std::unique_ptr<Socket>, SlotCount> SMTPConnect;
  std::array<std::unique_ptr<Timer>, SlotCount> SMTPTimeout;
};

class SMTPServerModule {
 public:
  SMTPServerModule(Controls& controls, MessageLoop& loop, EventConnection& events)
      : controls_(controls), loop_(loop), events_(events) {}
  // The instance goes: an unfinished message's taker hears it.
  ~SMTPServerModule();
  SMTPServerModule(const SMTPServerModule&) = delete;
  SMTPServerModule& operator=(const SMTPServerModule&) = delete;

  // The slot's table entry; an index outside 0..31 is a subscript error.
  static size_t Slot(int16_t Index) {
    if (Index < 0 || Index > HighestSlot) [[unlikely]] {
      SlotOutOfRange(Index);
    }
    return static_cast<size_t>(Index);
  }

  // The controls of a slot, and the listener; Index outside 0..31 is a subscript error.
  Socket& SMTPConnect(int16_t Index) { return *controls_.SMTPConnect[Slot(Index)]; }
  Timer& SMTPTimeout(int16_t Index) { return *controls_.SMTPTimeout[Slot(Index)]; }
  Socket& SMTPListen() { return *controls_.SMTPListen; }
  // The loop the instance runs on.
  MessageLoop& Loop() { return loop_; }
  // The host's sinks.
  EventConnection& Events() { return events_; }

  // SendLine - yields to the message loop, then sends Text and CR LF on the slot. When the session
  // has ended during the yield (its socket closed, or a new session in the slot), nothing is sent.
  void SendLine(int16_t Index, std::string_view Text);
  // SendReply - as SendLine, with the reply's lines written in the session's style (and in an
  // LMTP session, the reply to a message's end once per recipient). While a BDAT's chunk is
  // pending they are held in its state instead, and go out with SendHeld.
  void SendReply(int16_t Index, const Reply& reply);
  // Yields, then sends replies already written (each with its CR LF), as SendLine does.
  void SendHeld(int16_t Index, std::string_view lines);

  // FindFreeConnection - the first slot from 0 to MaxIndex whose socket is closed, or NoFreeSlot
  // when there is none (so an admission can never land on a busy socket).
  int16_t FindFreeConnection();

  // RaiseConnections - the host hears Connections with SessionCount itself, by reference. A failure
  // of the host's handler goes to the loop's error callback, so the session goes on.
  void RaiseConnections();

  // Gives an empty body the room of a spare one, if there is one: a large message then does not
  // fault in fresh memory in every session.
  void ReuseSpareBody(std::string& body) {
    if (body.capacity() > std::string().capacity() || spareBodies_.empty()) return;
    body.swap(spareBodies_.back());
    spareBodies_.pop_back();
  }

  // BeginSession - the slot's socket has just accepted a client: the session is counted in
  // SessionCount, gets its identity and starts clean, with nothing of the slot's previous client.
  SessionId BeginSession(int16_t Index);
  // The two halves of BeginSession, for a connection that must first prove itself (its PROXY
  // header): BeginConnection starts the slot clean, uncounted and without an identity;
  // CountSession then counts it and gives it its identity.
  SessionId BeginConnection(int16_t Index);
  void CountSession(int16_t Index);
  // Gives the slot's connection its identity, if it has none yet (CountSession gives it too).
  void Identify(int16_t Index);
  // RetireSession - the slot's record of a session whose socket is closed (by
  // InactivityTimeout::EndSession, or a restart): a new identity, and nothing of it left behind.
  // Returns whether it was counted, SessionCount now being one lower.
  bool RetireSession(int16_t Index);
  // StopCounting - ServerListen's fresh count: no open session counts any longer, and
  // SessionCount is 0.
  void StopCounting();

  // The slot's unfinished message ends otherwise than by its end of data: its taker, if any,
  // hears why and is released (a failure of the host's goes to the error callback).
  void AbortStream(int16_t Index, StreamAbort why);
  // A taker already out of its record hears why.
  void Abort(MessageTaker& taker, StreamAbort why);

  // The session the slot holds now; a continuation keeps it to ask SameSession later.
  SessionId Session(int16_t Index) const { return Sessions[Slot(Index)].Id; }
  // Whether the slot still holds that session. Every continuation (after a yield, a kept
  // event, a background flush, a later turn) asks this before it acts on the slot.
  bool SameSession(int16_t Index, SessionId session) const { return Session(Index) == session; }
  // The slot's record, and its session's part.
  SessionRecord& Record(int16_t Index) { return Sessions[Slot(Index)]; }
  const SessionRecord& Record(int16_t Index) const { return Sessions[Slot(Index)]; }
  SessionState& State(int16_t Index) { return Sessions[Slot(Index)].Session; }
  const SessionState& State(int16_t Index) const { return Sessions[Slot(Index)].Session; }
  // Whether the slot's session is part of SessionCount.
  bool Counted(int16_t Index) const { return State(Index).Counted; }

  int16_t SessionCount = 0;  // open sessions as the component counts them
  int16_t MaxIndex = 0;      // highest slot that may hold a session
  std::string MailPath;      // spool directory, copied from IncommingPath at ServerListen
  // TLS as ServerListen took it: the certificate new handshakes get (none: no TLS), whether
  // every connection is encrypted from its start, whether mail waits for TLS.
  std::shared_ptr<const TlsCredentials> Credentials;
  bool TlsImplicit = false;
  bool TlsRequired = false;
  // AUTH as ServerListen took it (AuthSettings), with the platform's base64 when offered.
  struct AuthConfig {
    bool Offered = false;
    bool AllowedInClear = false;
    bool Required = false;
    const Base64Decoder* Decoder = nullptr;
  } Auth;
  // The trusted sources of PROXY headers as ServerListen took them; empty: none is read.
  std::vector<IpNetwork> ProxyFrom;
  // The host's Connect and Close (null: none is asked).
  SessionGate* Gate = nullptr;
  // The message size and recipient limits as ServerListen took them.
  MessageLimits Limits;
  // The server's own part of its replies as ServerListen took it.
  ReplySettings Speaking;
  // The limits per client address as ServerListen took them, this instance's slots counted in
  // their table (none: no limits), and the clock their windows run on (the platform's).
  ClientLimitShare PerClient;
  std::function<std::chrono::milliseconds()> Clock;
  // The sessions speak LMTP (ListenSettings), as ServerListen took it.
  bool Lmtp = false;
  // The UNIX domain socket listened on in place of the TCP port, as ServerListen took it.
  std::optional<UnixListenAddress> UnixListen;
  std::array<VBool, SlotCount> DataMode{};        // the slot is in the data phase
  std::array<MailRecord, SlotCount> Mails;        // the slot's current message
  std::array<std::string, SlotCount> LineBuffer;  // command text not yet ended by CR LF
  // Text fetched by the slot's latest arrival, kept so its capacity is reused within a session;
  // what is not handled yet waits in it for the session's next turn.
  std::array<std::string, SlotCount> Received;
  // Everything else the component keeps of each slot.
  std::array<SessionRecord, SlotCount> Sessions;

 private:
  [[noreturn]] static void SlotOutOfRange(int16_t Index);
  // The yield before a reply: whether the slot's session is still there to be sent it.
  bool Yield(int16_t Index) {
    const SessionId session = Session(Index);
    loop_.DoEvents();
    // Ended during the yield (a timeout, a new ServerListen): the line must not reach the socket
    // closed since, nor a client admitted into the slot meanwhile.
    return SMTPConnect(Index).State() != sckClosed && SameSession(Index, session);
  }
  // A fresh session's identity and record, and tables that hold nothing of the previous one
  // (nor its memory; the message's room, emptied, may go to the spare bodies).
  void Renew(int16_t Index);
  // LMTP: the reply in line_ made once per recipient owed one (SessionState::RecipientReplies).
  void PerRecipient(int16_t Index);

  Controls& controls_;
  uint64_t sessionsBegun_ = 0;  // the last identity given to a session
  MessageLoop& loop_;
  EventConnection& events_;
  // The reply being sent, kept so its capacity is reused (SendData raises nothing meanwhile).
  std::string line_;

  // Keeps an ended session's message room, emptied, within the bounds of limits::SpareBodies and
  // SpareBodyRoom.
  void KeepSpareBody(std::string& body) {
    if (body.capacity() <= std::string().capacity() || body.capacity() > limits::SpareBodyRoom ||
        spareBodies_.size() >= spareBodies_.capacity()) {
      return;
    }
    body.clear();
    spareBodies_.push_back(std::move(body));  // within the reserved room: allocates nothing
    body = std::string();
  }
  std::vector<std::string> spareBodies_ = [] {
    std::vector<std::string> spares;
    spares.reserve(limits::SpareBodies);
    return spares;
  }();
};

}  // namespace smtp

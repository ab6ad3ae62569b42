// SMTPServerModule - the session table that every subsystem shares, and its three helpers.
//
// One table per component instance (not per thread), so two instances can never touch each
// other's sessions. Every per-slot table covers all 32 slots.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SMTPServer/connection/MessageLoop.h"
#include "SMTPServer/connection/Socket.h"
#include "SMTPServer/connection/Timer.h"
#include "SMTPServer/control/EventConnection.h"
#include "SMTPServer/control/Int16.h"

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
  // Every RCPT of the current transaction, in order; the message goes to each. Empty, it goes
  // to Recipient alone.
  std::vector<std::string> Recipients;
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

  // The slot's table entry; an index outside 0..31 is a subscript error.
  static size_t Slot(int16_t Index);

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

  // FindFreeConnection - the first slot from 0 to MaxIndex whose socket is closed, or NoFreeSlot
  // when there is none (so an admission can never land on a busy socket).
  int16_t FindFreeConnection();

  // RaiseConnections - the host hears Connections with SessionCount itself, by reference. A failure
  // of the host's handler goes to the loop's error callback, so the session goes on.
  void RaiseConnections();

  // Forgets what the slot's session left (its unfinished line, its message, its latest arrival),
  // and the memory it held, so nothing of one client reaches the next and an idle slot holds
  // nothing.
  void ClearSlot(int16_t Index) {
    // Swapped with empty strings: assigning one would keep the old capacity.
    MailRecord& mail = Mails[Slot(Index)];
    for (std::string* text : {&LineBuffer[Slot(Index)], &Received[Slot(Index)], &mail.Sender,
                              &mail.Recipient, &mail.Body}) {
      std::string().swap(*text);
    }
    std::vector<std::string>().swap(mail.Recipients);
  }

  // Whether the slot still holds the session that had this SessionId.
  bool SameSession(int16_t Index, uint32_t session) const {
    return SessionId[Slot(Index)] == session;
  }

  int16_t SessionCount = 0;  // open sessions as the component counts them
  int16_t MaxIndex = 0;      // highest slot that may hold a session
  std::string MailPath;      // spool directory, copied from IncommingPath at ServerListen
  std::array<VBool, SlotCount> DataMode{};        // the slot is in the data phase
  std::array<MailRecord, SlotCount> Mails;        // the slot's current message
  std::array<std::string, SlotCount> LineBuffer;  // command text not yet ended by CR LF

  // The session on the slot is part of SessionCount and lowers it once when it ends.
  std::array<bool, SlotCount> Counted{};
  // Changes whenever a session begins or ends on the slot; an event deferred under one value
  // belongs to another session once it has changed.
  std::array<uint32_t, SlotCount> SessionId{};
  // Changes whenever the slot's timer is started or stopped; an expiry kept under one value is
  // stale once it has changed.
  std::array<uint32_t, SlotCount> TimerRun{};
  // Text fetched by the slot's latest arrival, kept so its capacity is reused within a session.
  std::array<std::string, SlotCount> Received;

 private:
  Controls& controls_;
  MessageLoop& loop_;
  EventConnection& events_;
  // The reply being sent, kept so its capacity is reused (SendData raises nothing meanwhile).
  std::string line_;
};

}  // namespace smtp

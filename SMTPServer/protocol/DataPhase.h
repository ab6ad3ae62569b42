// DataPhase - collects a message after DATA, acknowledges it and hands it over.
//
// A message goes to each recipient of its transaction, in the order of their RCPT (to the record's
// Recipient alone when there was none). With SaveMessage True (-1) it is stored in the spool, one
// file per recipient, before "250 OK Mail received" goes out, and each file is announced after
// it; otherwise the 250 goes out and then NewMailData hands it to the host once per recipient, a
// turn each: the other sessions go on between them, and the slot waits for the last.
//
// The spool files are written in the background as the message arrives, under temporary names,
// holding no whole message (unless a message sink reads it whole): a slot whose queued writes
// outgrow SpoolQueueBound reads nothing more until they shrink. A message that ends otherwise, is
// refused, or outgrows the size limit leaves no file. At its end the files are flushed and named,
// and meanwhile the slot waits: its further text and events (arrivals, a hang-up) are handled
// after the 250, in order; its inactivity timer is stopped, and starts afresh once the file is
// stored. Other sessions go on. A client that hangs up meanwhile still has its message stored and
// announced, without the 250. SaveMessage is read again at the end: put False during the message,
// its files are read back (or the body held for a message sink is taken), removed, and the
// message goes to NewMailData whole.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SMTPServer/connection/InactivityTimeout.h"
#include "SMTPServer/connection/SMTPServerModule.h"
#include "SMTPServer/connection/SlotDispatch.h"
#include "SMTPServer/protocol/HostStages.h"
#include "SMTPServer/protocol/StreamFeed.h"
#include "SMTPServer/spool/SpoolStore.h"
#include "SMTPServer/types/Properties.h"
#include "SMTPServer/wire/DataScanner.h"

namespace smtp {

class DataPhase {
 public:
  // The spool's writer of a message that ended, and whether the body is also held whole.
  struct Spooled {
    std::shared_ptr<SpoolWriter> writer;
    bool whole = true;
  };

  DataPhase(SMTPServerModule& table, const Properties& props, SpoolStore& spool, HostStages& stages,
            SlotDispatch& dispatch, InactivityTimeout& timeouts)
      : table_(table),
        props_(props),
        spool_(spool),
        stages_(stages),
        dispatch_(dispatch),
        timeouts_(timeouts) {}

  // Start of the phase: Body empty; made by DATA, DataMode True (the text is read for its
  // marker), or by a message's first BDAT (chunks), DataMode left False. With SaveMessage True
  // the spool's files are begun, to be written as the message arrives.
  void Begin(int16_t Index, bool chunks = false);
  // Takes the slot's arriving text up to the end of the message; returns the bytes taken. When
  // the message ends, it is acknowledged and delivered before this returns.
  DataScanner::Result Collect(int16_t Index, std::string_view text);
  // A piece of the body that arrived already unstuffed (a chunk of its own framing): it goes
  // where the pieces Collect finds go, counted against the size limit.
  void Append(int16_t Index, std::string_view unstuffed);
  // The body that Append fed is complete: its reply and delivery, as at the end of data.
  void Finish(int16_t Index) { EndOfMessage(Index); }
  // Whether the slot's message is being stored, or more of it is queued for the spool's files
  // than a session may hold: the slot's further text must wait.
  bool Storing(int16_t Index) const {
    const SessionRecord& record = table_.Record(Index);
    return record.Save.Storing || record.Stream.Paused;
  }
  // What a session may have queued for its spool files before its reading pauses.
  static constexpr size_t SpoolQueueBound = 128 * 1024;
  // The session ends in the middle of its handling (a failure it could not recover from): a
  // message being collected is dropped, and one being stored is removed once written, unannounced.
  void Abandon(int16_t Index);
  // Called once a stored message's slot may go on with the text that waited.
  void AfterStored(std::function<void(int16_t Index)> resume) { resume_ = std::move(resume); }

 private:
  void EndOfMessage(int16_t Index);
  // The spool's files of the message, begun; a failure is heard at the end.
  void OpenSpool(int16_t Index);
  // The text a piece added is handed on; the slot pauses while the spool's queue is full, and
  // goes on once a write has shrunk it.
  void Taken(int16_t Index, size_t before);
  void SpoolWritten(int16_t Index, SessionId session);
  // The host's message sinks decide: the reply that refuses the message, or none.
  std::optional<MessageVerdict> AskHost(int16_t Index, const TransactionState& transaction);
  // SaveMessage put True during a message the stream took instead of holding: it cannot be
  // stored, and the host is told why.
  MessageVerdict CannotStore();
  // The stage sink's Message decides (now or later) whether the message is delivered; the
  // stream's taker, if any, hears how it settled.
  void AskStage(int16_t Index, TransactionState ended, Settlement settled, Spooled spooled);
  // The message goes to recipients, those of its transaction (none: the record's Recipient):
  // into the spool or by event, as SaveMessage says.
  void Deliver(int16_t Index, std::vector<std::string> recipients, Settlement settled,
               Spooled spooled);
  void DeliverToSpool(int16_t Index, std::vector<std::string> recipients, Settlement settled,
                      std::shared_ptr<SpoolWriter> writer);
  // LMTP: the message goes to the recipients whose verdict accepts it; the others are told
  // theirs in their turn.
  void DeliverEach(int16_t Index, std::vector<std::string> recipients,
                   const std::vector<MessageVerdict>& verdicts, Settlement settled,
                   Spooled spooled);
  void DeliverByEvent(int16_t Index, std::vector<std::string> recipients);
  // SaveMessage put False while the spool alone had the message: the spool gives it back whole,
  // for NewMailData, and meanwhile the slot waits as for a store.
  void TakeBack(int16_t Index, std::vector<std::string> recipients, Settlement settled,
                std::shared_ptr<SpoolWriter> writer);
  void TakenBack(int16_t Index, SessionId session, std::string body, std::exception_ptr failure,
                 std::vector<std::string> recipients, Settlement& settled);
  struct EventDelivery;
  // Raises the events a turn at a time, holding the slot until the last.
  void RaiseEvents(std::shared_ptr<EventDelivery> delivery);
  // Copies a piece of the next recipient's message, or raises its event once it is whole; returns
  // whether more steps are left.
  bool Step(EventDelivery& delivery);
  void RaiseNext(EventDelivery& delivery);
  // Copied in one turn at most: a large message's copy takes several.
  static constexpr size_t CopyPiece = 4 * 1024 * 1024;
  // The end of a save in the background, as the slot's own handling; a failure of its reply ends
  // the session.
  void Stored(int16_t Index, SessionId session, const std::vector<std::string>& paths,
              std::exception_ptr failure, uint64_t settling);
  // Whether the message was kept (and acknowledged, unless its client had gone).
  bool Reply(int16_t Index, SessionId session, const std::vector<std::string>& paths,
             std::exception_ptr failure);

  SMTPServerModule& table_;
  const Properties& props_;
  SpoolStore& spool_;
  HostStages& stages_;
  SlotDispatch& dispatch_;
  InactivityTimeout& timeouts_;
  std::function<void(int16_t)> resume_;
  StreamFeed streams_{table_};
  // The takers of messages being stored, told once the store ends; none leaves the loop's thread.
  std::unordered_map<uint64_t, Settlement> settling_;
  uint64_t nextSettling_ = 0;
  // Expires with the phase: a turn still to come finds nothing to go on with.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace smtp

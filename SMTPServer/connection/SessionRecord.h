// SessionRecord - what the component keeps of one slot beyond the session tables.
//
// One entry per slot, beside the tables of SMTPServerModule; each subsystem reaches its own part
// by name. Session is the slot's current session: SMTPServerModule's BeginSession and RetireSession
// give it a fresh one, and nothing else resets it, so a field added there starts clean with
// every client. The other parts outlive the sessions of the slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SMTPServer/connection/ClientLimitTable.h"
#include "SMTPServer/connection/ProxyHeader.h"
#include "SMTPServer/connection/Socket.h"
#include "SMTPServer/types/MessageStream.h"
#include "SMTPServer/types/SecretText.h"
#include "SMTPServer/types/SessionEnd.h"
#include "SMTPServer/wire/DataScanner.h"
#include "SMTPServer/wire/Reply.h"

namespace smtp {

// Which session of its slot a continuation started under. Only BeginSession and RetireSession
// change a slot's; a continuation asks SMTPServerModule::SameSession with the one it kept.
enum class SessionId : uint32_t {};

// Where a session's connection stands with TLS: in clear, in the handshake before the greeting
// (implicit TLS) or after STARTTLS, or encrypted.
enum class TlsPhase : uint8_t { Plain, Handshaking, Upgrading, Encrypted };

// One mail transaction: what MAIL, RCPT and the data phase gather for one message. It ends in
// one way only, SessionState::EndTransaction (at RSET, HELO or EHLO, the end of its message and
// STARTTLS; the session's end renews it with the rest): a field added here starts clean in the
// next transaction. The slot's MailRecord is not part of it: after HELO its Sender and
// Recipient outlive the transaction, as a later message without MAIL or RCPT is sent with them.
struct TransactionState {
  bool MailGiven = false;  // an extended session's transaction has its sender
  // Every RCPT of the transaction, in order; the message goes to each. Empty, it goes to the
  // record's Recipient alone.
  std::vector<std::string> Recipients;
  bool RecipientRefused = false;  // the host refused a RCPT of the transaction
  // The end of the message being collected in the data phase.
  DataScanner Scanner;
  bool BinaryMime = false;  // MAIL said BODY=BINARYMIME: the message comes by BDAT only
  bool Chunks = false;      // a BDAT has begun the message: DATA cannot follow
  uint64_t ChunkBytes = 0;  // what the BDATs taken have announced, against the size limit
  bool operator==(const TransactionState&) const = default;
};

// What belongs to one client's session and goes with it.
struct SessionState {
  // Part of SessionCount: lowers it once when it ends.
  bool Counted = false;
  SocketAddress Client;   // the client's address and port, as its socket had them at admission
  SocketAddress Server;   // where the client connected, likewise
  uint64_t Identity = 0;  // which of the instance's sessions it is: 1, 2, ... as they began
  // The command dialogue, and the turns its text is handled in.
  struct DialogueState {
    bool Discarding = false;        // inside a line longer than the limit
    size_t Handled = 0;             // how much of Received is handled
    bool TurnQueued = false;        // the next turn waits for the loop's next turn
    bool OutputFull = false;        // waits for OutputDrained
    bool ArrivedMeanwhile = false;  // text came while some waited; it is still in the socket
    bool HungUp = false;            // the client's close waits behind its text
  } Dialogue;
  // What the client said of itself.
  struct GreetingState {
    // Its latest greeting was EHLO: MAIL and RCPT arguments are read, and commands keep their
    // order.
    bool Extended = false;
    std::string Name;  // the argument of its latest HELO or EHLO, as sent
  } Greeting;
  TransactionState Transaction;
  // BDAT's chunk, from its command line until its last byte is read: the replies the command
  // makes meanwhile are held (SMTPServerModule::SendReply), and go out once it has been read.
  struct ChunkState {
    bool Pending = false;   // a chunk is announced and not yet read to its end
    bool Deciding = false;  // the host decides the message's Data stage first
    bool Into = false;      // its bytes go into the message; otherwise they are discarded
    bool Last = false;      // BDAT ... LAST: the message ends with it
    uint64_t Left = 0;      // bytes still to come
    size_t Recipients = 0;  // of the transaction as it came: an LMTP LAST is answered for each
    std::string Held;       // the replies written while it is pending
  } Chunk;
  ReplyStyle Replies;  // how its replies are written
  // LMTP: from the end of a message until its reply, one entry per recipient in RCPT order, and
  // that reply goes once for each: an entry that holds lines (a refused recipient's own reply,
  // as sent) goes in its place.
  std::vector<std::string> RecipientReplies;
  TlsPhase Tls = TlsPhase::Plain;  // in a handshake nothing is read or replied until it ends
  NegotiatedTls Negotiated;        // once Encrypted: the protocol and cipher its handshake agreed
  // AUTH: who logged in, and where an exchange stands.
  struct AuthState {
    // Reading a response to a 334 (the next line is no command), the host deciding, or the
    // delay before a refusal: the session's further text waits while the last two last.
    enum class Step : uint8_t { None, PlainResponse, LoginUser, LoginPassword, Deciding, Delaying };
    Step Now = Step::None;
    std::string User;       // who logged in; empty until a login has succeeded
    uint8_t Failures = 0;   // logins refused in the session
    uint32_t Exchange = 0;  // which exchange a decision answers: one that comes late is stale
    // Who logs in: LOGIN's user between its two responses, and either's while the host decides.
    SecretText LoginUser;
  } Auth;
  // A connection from a trusted balancer is no session until its PROXY header is complete:
  // meanwhile it is not counted and its text goes to Header alone.
  bool AwaitingHeader = false;
  // Likewise while the host decides its Connect stage (SessionGate).
  bool AwaitingConnect = false;
  // How it ends, for the host's Close: set where it ends (a failure or a restart otherwise).
  SessionEnd Ending = SessionEnd::ServerClosing;
  ProxyHeader Header;
  // Its client's count in the limits per client address, released with the session (none: no
  // limits, or an exempt client).
  ClientHold PerClient;

  // The transaction is over: the next one starts clean.
  void EndTransaction() { Transaction = {}; }
  // Likewise, handing over what it gathered.
  TransactionState TakeTransaction() { return std::exchange(Transaction, {}); }
  // A STARTTLS handshake has ended: nothing said in clear counts, and the session is as right
  // after its greeting (a login in clear too; the refused ones still count).
  void AsAfterGreeting() {
    Greeting = {};
    Replies = {};
    Auth.User.clear();
    EndTransaction();
  }
};

class SpoolWriter;

struct SessionRecord {
  SessionId Id{};
  // Changes whenever the slot's timer is started or stopped; an expiry kept under one value is
  // stale once it has changed.
  uint32_t TimerRun = 0;
  // Message text taken since the slot's countdown last started (the stress rules' rate).
  uint64_t DataSinceStart = 0;
  // The slot's handlers (SlotDispatch): whether one is under way or the slot held, and those
  // kept to run after it.
  struct DispatchState {
    bool Busy = false;
    bool Held = false;
    std::deque<std::function<void()>> Kept;
  } Dispatch;
  // A message of the slot being stored in the background; it may outlive its session.
  struct SaveState {
    bool Storing = false;
    bool Abandoned = false;  // not to be kept
  } Save;
  // The takers of the message now arriving, from its 354 to its end: the host's (MessageStream.h)
  // and the spool's, which writes it into its files as it arrives (let go, they are removed).
  struct StreamState {
    std::unique_ptr<MessageTaker> Taker;
    std::optional<MessageVerdict> Refusal;  // a piece was refused: the rest is discarded
    bool Whole = true;                      // the message is also held whole, in MailRecord::Body
    uint64_t Given = 0;                     // bytes the taker has had
    std::shared_ptr<SpoolWriter> Spool;
    bool SpoolFailed = false;  // the files could not be begun: 451 at the end
    bool Paused = false;       // the spool's queue is full: the slot reads nothing meanwhile
    uint64_t Appended = 0;     // body bytes that came already unstuffed (Append)
    bool Overflow = false;     // they outgrew the size limit: 552 at the end
  } Stream;
  SessionState Session;
};

}  // namespace smtp

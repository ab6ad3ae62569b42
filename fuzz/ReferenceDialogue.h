// ReferenceDialogue - what one connection should see, worked out byte by byte from the protocol
// alone: the replies owed, the messages delivered, and whether the session is still open.
//
// Deliberately naive (a line is collected until CR LF, a message line by line), so that it
// shares no code and no cleverness with the server's own line and data scanners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace smtp::fuzz {

struct Message {
  std::string from;
  std::string to;
  std::string body;
  bool operator==(const Message&) const = default;
};

// How a message is taken, as the spool's files fare now. The spool writes a message as it
// arrives: its files are created at DATA (or the first BDAT), written in pieces (the first lines
// with the first piece), and finished at its end; a failure at either gives 451 at its end,
// nothing delivered.
enum class Delivery {
  Event,               // 250, then NewMailData
  SpoolFails,          // the files can be neither begun nor finished
  SpoolStores,         // stored in the spool, then 250, then NewMailFile for each recipient
  SpoolFailsToBegin,   // creating files fails: a message begun now fails, one begun fine ends fine
  SpoolFailsToFinish,  // flushing, closing or naming them fails: a message ending now fails
};

// What the server offers of TLS: nothing (no certificate), STARTTLS, STARTTLS with mail taken
// only once encrypted, or a handshake before the greeting.
enum class TlsOffer { None, StartTls, Required, Implicit };

// What the server offers of AUTH: nothing, over TLS only, or in clear too; and whether mail
// waits for a login.
enum class AuthOffer { None, TlsOnly, InClear };
struct AuthTerms {
  AuthOffer offer = AuthOffer::None;
  bool required = false;
};

// How the fuzzing host answers a login: the password "secret" is accepted and any other
// refused, on the loop's next turn; the user "late" is held until the script has the host
// answer (or the session's Timeout runs out), the user "drop" is dropped unanswered.
enum class HostAnswer { Accept, Refuse, Hold, Drop };
HostAnswer HostPolicy(std::string_view user, std::string_view password);

// How the fuzzing host's stage sink (Settings::stages) decides: a RCPT whose argument holds
// "nobody" is refused at once with RecipientRefusal; a message whose body holds "hold" is held
// until the script has the host answer (or the session's Timeout runs out), and one whose body
// holds "spam" is refused with MessageRefusal, at once or when answered; the rest accepted.
inline constexpr std::string_view RecipientRefusal = "550 No such user here";
inline constexpr std::string_view MessageRefusal = "554 Refused by the host";
bool RecipientPolicyRefuses(std::string_view argument);
HostAnswer MessagePolicy(std::string_view body);

class ReferenceDialogue {
 public:
  enum class Admission {
    Greeted,     // admitted into a slot: the greeting
    TurnedAway,  // every slot busy: one 421 line, closed
    Refused,     // nothing listening: nothing at all
  };
  ReferenceDialogue(Admission admission, int64_t now, int32_t intervalMs,
                    TlsOffer tls = TlsOffer::None, AuthTerms auth = {}, bool stages = false);

  // Text from the client, in order; ignored once the session has ended. stressed: every slot is
  // busy and a client was turned away since a session last ended, so only a line begun or ended,
  // a message ended, and MinDataRate x the interval of message text restart the countdown.
  void Receive(std::string_view text, int64_t now, Delivery delivery, bool stressed = false);
  // The clock reads now: a session silent for its whole interval has timed out; a refusal's
  // delay or the host's time may be over, and the text that waited behind it goes on (as
  // Receive's).
  void ClockAt(int64_t now, Delivery delivery = Delivery::Event, bool stressed = false);
  // The host answers the login or the message it holds, if any (as HostPolicy says of the
  // login's password, MessagePolicy of the message).
  void HostAnswers(int64_t now, Delivery delivery, bool stressed);
  // The client hangs up, or the server closes the session without a word (a new ServerListen).
  void HangUp() { open_ = false; }
  // The client ends the TLS handshake under way (none under way: nothing happens). Failed, the
  // session ends without a word; done, the countdown restarts and the session is as right after
  // its greeting (implicit TLS: the greeting comes now).
  void HandshakeEnded(bool done, int64_t now);

  bool Open() const { return open_; }
  // The host decides a login or a message, or a refusal waits: what the client sends meanwhile
  // waits unread.
  bool Waiting() const {
    return step_ == Step::Deciding || step_ == Step::Delaying || step_ == Step::MessageHeld;
  }
  // In the data phase of a message, or a message in chunks under way, open.
  bool InData() const { return open_ && (data_ || chunked_); }
  // Bytes of the current message as received so far (0 outside the data phase).
  size_t DataReceived() const { return data_ ? dataSize_ : 0; }
  // The most bytes, marker included, that one data phase of this connection has received.
  size_t LargestMessage() const { return largest_; }
  const std::string& Replies() const { return replies_; }
  // Messages delivered, each once per recipient, in order.
  const std::vector<Message>& Delivered() const { return delivered_; }
  // For each "250 OK Mail received", in order: how many of Delivered() it covers by then.
  const std::vector<size_t>& AcknowledgedEnds() const { return acknowledgedEnds_; }

 private:
  // Each byte of text in turn, until the session waits (the rest then waits with it).
  void Feed(std::string_view text, Delivery delivery);
  void Byte(char c, Delivery delivery);
  void CommandLine(const std::string& line);
  void DataLine(const std::string& line, Delivery delivery);
  // BDAT: the command (its chunk announced, then taken or refused), a byte of its chunk, and
  // the chunk's end, when the replies held meanwhile go out.
  void Bdat(const std::string& argument);
  void BdatCommand(const std::string& argument, uint64_t size);
  void ChunkByte(char c, Delivery delivery);
  void ChunkRead(Delivery delivery);
  void EndOfMessage(Delivery delivery);
  // The message's delivery once every check has passed: 250, then a copy for each recipient.
  void Deliver(const std::vector<std::string>& to);
  void Reply(std::string_view text);
  void Restart();
  void Greet();
  // AUTH: the command, a response line, the host's decision, the end of a wait.
  void Auth(const std::string& argument);
  void AuthResponse(const std::string& line);
  void Decide(const std::string& user, const std::string& password);
  void EndExchange(std::string_view reply);
  void Refused();
  // The wait is over: the countdown afresh, then the text that waited.
  void Resume(Delivery delivery);

  bool open_;
  int64_t deadline_;
  int32_t interval_;
  int64_t now_ = 0;
  bool stressed_ = false;
  uint64_t dataSinceRestart_ = 0;  // message bytes since the countdown last restarted
  std::string replies_;
  std::vector<Message> delivered_;
  std::vector<size_t> acknowledgedEnds_;
  std::string line_;  // bytes since the last CR LF
  bool data_ = false;
  bool firstDataLine_ = true;
  size_t dataSize_ = 0;   // as received: lines and the CR LFs between them
  size_t dataBytes_ = 0;  // every byte of the current data phase
  size_t largest_ = 0;
  std::string body_;
  std::string sender_;
  std::string recipient_;                // the last RCPT taken, kept across transactions
  std::vector<std::string> recipients_;  // the RCPTs of the current transaction
  bool stages_ = false;                  // the host's stage sink decides RCPT and the message
  Delivery delivery_ = Delivery::Event;  // as the text being fed came
  bool beginFailed_ = false;             // the current message's spool files could not be begun
  bool recipientRefused_ = false;        // the host refused a RCPT of the current transaction
  std::vector<std::string> heldTo_;      // the recipients of the message the host holds
  bool extended_ = false;                // the latest greeting was EHLO
  bool mailGiven_ = false;               // an extended transaction has its MAIL
  bool binaryMime_ = false;              // its MAIL gave BODY=BINARYMIME: DATA is out of sequence
  bool chunked_ = false;                 // its message has begun in chunks: DATA is out of sequence
  uint64_t chunkBytes_ = 0;              // the bytes its chunks have announced
  // The chunk of the latest BDAT: its bytes are read, whatever became of the command, before
  // anything after them is read as a command; every reply the BDAT makes waits for its end.
  bool chunkPending_ = false;
  uint64_t chunkLeft_ = 0;
  bool chunkInto_ = false;  // taken into the message, not discarded
  bool chunkLast_ = false;
  std::string chunkHeld_;
  TlsOffer offer_;
  // In a handshake nothing the client sends is read, and the countdown runs on unrestarted.
  enum class Tls { Plain, Handshaking, Encrypted } tls_ = Tls::Plain;
  bool greeted_ = false;
  AuthTerms auth_;
  enum class Step {
    None,
    PlainResponse,
    LoginUser,
    LoginPassword,
    Deciding,
    Delaying,
    MessageHeld
  };
  Step step_ = Step::None;
  std::string user_;          // who logged in
  std::string loginUser_;     // LOGIN's user between its responses
  std::string heldPassword_;  // the password of the login the host holds
  int failures_ = 0;
  int64_t waitDeadline_ = -1;  // when the wait ends by itself; -1: never
  std::string waiting_;        // text that came while the session waited
};

}  // namespace smtp::fuzz

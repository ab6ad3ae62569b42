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

// How the end of a message is answered.
enum class Delivery {
  Event,        // 250, then NewMailData
  SpoolFails,   // the spool cannot store it: 451, nothing delivered
  SpoolStores,  // stored in the spool, then 250, then NewMailFile for each recipient
};

// What the server offers of TLS: nothing (no certificate), STARTTLS, STARTTLS with mail taken
// only once encrypted, or a handshake before the greeting.
enum class TlsOffer { None, StartTls, Required, Implicit };

class ReferenceDialogue {
 public:
  enum class Admission {
    Greeted,     // admitted into a slot: the greeting
    TurnedAway,  // every slot busy: one 421 line, closed
    Refused,     // nothing listening: nothing at all
  };
  ReferenceDialogue(Admission admission, int64_t now, int32_t intervalMs,
                    TlsOffer tls = TlsOffer::None);

  // Text from the client, in order; ignored once the session has ended. stressed: every slot is
  // busy and a client was turned away since a session last ended, so only a line begun or ended,
  // a message ended, and MinDataRate x the interval of message text restart the countdown.
  void Receive(std::string_view text, int64_t now, Delivery delivery, bool stressed = false);
  // The clock reads now: a session silent for its whole interval has timed out.
  void ClockAt(int64_t now);
  // The client hangs up, or the server closes the session without a word (a new ServerListen).
  void HangUp() { open_ = false; }
  // The client ends the TLS handshake under way (none under way: nothing happens). Failed, the
  // session ends without a word; done, the countdown restarts and the session is as right after
  // its greeting (implicit TLS: the greeting comes now).
  void HandshakeEnded(bool done, int64_t now);

  bool Open() const { return open_; }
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
  void Byte(char c, Delivery delivery);
  void CommandLine(const std::string& line);
  void DataLine(const std::string& line, Delivery delivery);
  void EndOfMessage(Delivery delivery);
  void Reply(std::string_view text);
  void Restart();
  void Greet();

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
  bool extended_ = false;                // the latest greeting was EHLO
  bool mailGiven_ = false;               // an extended transaction has its MAIL
  TlsOffer offer_;
  // In a handshake nothing the client sends is read, and the countdown runs on unrestarted.
  enum class Tls { Plain, Handshaking, Encrypted } tls_ = Tls::Plain;
  bool greeted_ = false;
};

}  // namespace smtp::fuzz

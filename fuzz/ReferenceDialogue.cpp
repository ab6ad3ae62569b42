// ReferenceDialogue - the protocol as the server promises it, one byte at a time.
#include "fuzz/ReferenceDialogue.h"

#include <algorithm>
#include <utility>

#include "SMTPServer/types/SecretText.h"
#include "SMTPServer/wire/Limits.h"
#include "os/OpenSslBase64.h"

namespace smtp::fuzz {

namespace {
// ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string Upper(std::string_view word) {
  std::string upper(word);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}
bool Alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

const char* const Unreadable = "501 Syntax error in parameters or arguments";
const char* const NotOffered = "555 MAIL FROM/RCPT TO parameters not recognized or not implemented";
const char* const TooBig = "552 Message size exceeds fixed maximum message size";

// An extended session's MAIL or RCPT argument: empty when it is taken, else the refusal.
std::string Refusal(const std::string& arg, bool sender, bool* binary = nullptr) {
  const std::string prefix = sender ? "FROM:" : "TO:";
  // substr on a short argument gives a shorter string, which then fails the comparison, so no
  // length check is needed first.
  if (Upper(arg.substr(0, prefix.size())) != prefix) return Unreadable;
  size_t i = prefix.size();
  while (i < arg.size() && arg[i] == ' ') ++i;
  if (i >= arg.size() || arg[i] != '<') return Unreadable;
  size_t j = i + 1;
  bool quoted = false;
  for (;; ++j) {
    if (j >= arg.size()) return Unreadable;
    const auto c = static_cast<unsigned char>(arg[j]);
    // Inside quotes a backslash takes the next byte with it, so an escaped quote does not end the
    // quoted part. A backslash that is the last byte falls through, and the next round finds no
    // closing bracket.
    if (quoted && c == '\\' && j + 1 < arg.size()) {
      ++j;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    // A quoted > belongs to the address; only one outside quotes closes the path.
    if (!quoted && c == '>') break;
    if (c < 32 || c == 127 || (!quoted && c == ' ')) return Unreadable;
  }
  // The empty path <> is taken from MAIL only.
  if (j == i + 1 && !sender) return Unreadable;
  const std::string rest = arg.substr(j + 1);
  if (!rest.empty() && rest[0] != ' ') return Unreadable;
  std::vector<std::string> seen;
  // Syntax faults return at once, while a size too big or an unknown keyword is only noted here,
  // so a malformed parameter further on still gives 501. Unknown keywords win over size:
  // "SIZE=999999999 FOO=1" ends as NotOffered.
  std::string worst;
  size_t from = 0;
  while (from < rest.size()) {
    size_t end = rest.find(' ', from);
    if (end == std::string::npos) end = rest.size();
    const std::string token = rest.substr(from, end - from);
    from = end + 1;
    // Several spaces in a row leave empty tokens between them.
    if (token.empty()) continue;
    const size_t eq = token.find('=');
    const bool hasValue = eq != std::string::npos;
    const std::string keyword = Upper(token.substr(0, eq));
    const std::string value = hasValue ? token.substr(eq + 1) : "";
    if (keyword.empty() || !Alnum(keyword[0])) return Unreadable;
    for (char c : keyword) {
      if (!Alnum(c) && c != '-') return Unreadable;
    }
    if (hasValue && value.empty()) return Unreadable;
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 32 || u == 127 || u == '=') return Unreadable;
    }
    // Keywords are compared in upper case, so "size=1 SIZE=2" is a repeat.
    if (std::find(seen.begin(), seen.end(), keyword) != seen.end()) return Unreadable;
    seen.push_back(keyword);
    if (sender && keyword == "SIZE") {
      if (value.empty() || value.size() > 20) return Unreadable;
      for (char c : value) {
        if (c < '0' || c > '9') return Unreadable;
      }
      // Leading zeros go first, so that the length test below measures the value. All zeros leave
      // an empty string, which the "0" put in front makes readable as 0.
      const std::string digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
      // The length test comes first, so stoull never sees more than eight digits behind the zero
      // and cannot overflow.
      if ((digits.size() > 8 || std::stoull("0" + digits) > limits::MaxMessageSize) &&
          worst.empty()) {
        worst = TooBig;
      }
    } else if (sender && keyword == "BODY") {
      const std::string body = Upper(value);
      if (body != "7BIT" && body != "8BITMIME" && body != "BINARYMIME") return Unreadable;
      // This may be set even when a later parameter refuses the command; the MAIL branch copies it
      // only after an empty refusal.
      if (binary) *binary = body == "BINARYMIME";  // its message comes by BDAT only
    } else if (sender && keyword == "SMTPUTF8") {
      if (hasValue) return Unreadable;
    } else {
      worst = NotOffered;
    }
  }
  return worst;
}

const char* const Malformed = "501 Malformed authentication response";

}  // namespace

// The user name is looked at before the password, so "late" and "drop" are held or dropped even
// with the right one.
HostAnswer HostPolicy(std::string_view user, std::string_view password) {
  if (user == "late") return HostAnswer::Hold;
  if (user == "drop") return HostAnswer::Drop;
  return password == "secret" ? HostAnswer::Accept : HostAnswer::Refuse;
}

bool RecipientPolicyRefuses(std::string_view argument) {
  return argument.find("nobody") != std::string_view::npos;
}

// "hold" wins over "spam": a body with both is held first and refused once HostAnswers looks for
// "spam".
HostAnswer MessagePolicy(std::string_view body) {
  if (body.find("hold") != std::string_view::npos) return HostAnswer::Hold;
  return body.find("spam") != std::string_view::npos ? HostAnswer::Refuse : HostAnswer::Accept;
}

// Only a greeted session starts open. For the other admissions Receive, ClockAt, HostAnswers and
// HandshakeEnded change nothing, so the replies stay as they are set here.
ReferenceDialogue::ReferenceDialogue(Admission admission, int64_t now, int32_t intervalMs,
                                     TlsOffer tls, AuthTerms auth, bool stages)
    : open_(admission == Admission::Greeted),
      deadline_(now + intervalMs),
      interval_(intervalMs),
      stages_(stages),
      offer_(tls),
      auth_(auth) {
  if (admission == Admission::TurnedAway) replies_ = "421 No more user. Try again later!\r\n";
  if (admission != Admission::Greeted) return;
  if (tls == TlsOffer::Implicit) {
    tls_ = Tls::Handshaking;  // greeted once it is done
  } else {
    Greet();
  }
}

void ReferenceDialogue::Greet() {
  greeted_ = true;
  replies_ +=
      "220-Zarvel SMTP OCX v1.0\r\n"
      "220-eMail: mail@smtp.invalid\r\n"
      "220 SMTP Server ready\r\n";
}

void ReferenceDialogue::HandshakeEnded(bool done, int64_t now) {
  if (!open_ || tls_ != Tls::Handshaking) return;
  if (!done) {
    open_ = false;
    return;
  }
  tls_ = Tls::Encrypted;
  // Set before Restart, which counts the new deadline from now_.
  now_ = now;
  Restart();
  // Tells the two handshakes apart: under implicit TLS nothing has been greeted yet, while after
  // STARTTLS the greeting has gone out and the session state is cleared instead.
  if (!greeted_) return Greet();
  // Nothing said in clear counts any more, a login included (its refusals still do).
  user_.clear();
  recipients_.clear();
  recipientRefused_ = false;
  extended_ = mailGiven_ = chunked_ = false;
  sender_.clear();
  recipient_.clear();
}

void ReferenceDialogue::Receive(std::string_view text, int64_t now, Delivery delivery,
                                bool stressed) {
  if (!open_ || tls_ == Tls::Handshaking) return;
  // While the host decides or a refusal waits, the text waits, and the countdown stays stopped.
  if (Waiting()) {
    waiting_.append(text);
    return;
  }
  now_ = now;
  // With an interval of 0 there is no countdown, so nothing for the stressed rules to govern.
  stressed_ = stressed && interval_ > 0;
  // Under stress an arrival restarts the countdown only when it begins a new command line. More
  // bytes of a half-sent line, a message or a chunk do not; Byte and ChunkByte restart it by their
  // own rules.
  if (!stressed_ || (!data_ && !chunkPending_ && line_.empty())) Restart();
  Feed(text, delivery);
}

void ReferenceDialogue::Feed(std::string_view text, Delivery delivery) {
  delivery_ = delivery;
  for (size_t k = 0; k < text.size(); ++k) {
    // Behind STARTTLS: never read, whether in the same arrival or later.
    if (!open_ || tls_ == Tls::Handshaking) return;
    // Checked again for each byte, because the one just fed may have begun the wait, such as the
    // LF ending a wrong password. The rest, from k on, is kept in order.
    if (Waiting()) {
      waiting_.append(text.substr(k));
      return;
    }
    Byte(text[k], delivery);
  }
}

void ReferenceDialogue::Resume(Delivery delivery) {
  waitDeadline_ = -1;
  Restart();
  // Taken out and cleared before feeding: the text may make the session wait again, and Feed then
  // appends what is left to waiting_.
  const std::string text = std::move(waiting_);
  waiting_.clear();
  Feed(text, delivery);
}

void ReferenceDialogue::HostAnswers(int64_t now, Delivery delivery, bool stressed) {
  // A refusal being delayed is not the host's to answer; only ClockAt ends that wait.
  if (!open_ || (step_ != Step::Deciding && step_ != Step::MessageHeld)) return;
  now_ = now;
  stressed_ = stressed && interval_ > 0;
  if (step_ == Step::MessageHeld) {
    step_ = Step::None;
    if (body_.find("spam") != std::string::npos) {
      Reply(MessageRefusal);
    } else {
      Deliver(heldTo_);
    }
    heldTo_.clear();
    return Resume(delivery);
  }
  // Refused begins another wait, so the text held back stays held and Resume is not called here.
  if (heldPassword_ != "secret") return Refused();
  step_ = Step::None;
  // Decide stored the name in loginUser_ when the login was held, for PLAIN as well as LOGIN.
  user_ = loginUser_;
  Reply("235 Authentication successful");
  Resume(delivery);
}

void ReferenceDialogue::Restart() {
  // Callers bring now_ up to date first, otherwise the deadline would count from an older event.
  deadline_ = now_ + interval_;
  dataSinceRestart_ = 0;
}

// A waiting session is judged by waitDeadline_ alone, any other by deadline_. Both are reached
// when equal to now: an interval of 10000 begun at 0 ends at 10000, not at 9999.
void ReferenceDialogue::ClockAt(int64_t now, Delivery delivery, bool stressed) {
  if (open_ && Waiting()) {
    if (waitDeadline_ < 0 || waitDeadline_ > now) return;
    now_ = now;
    stressed_ = stressed && interval_ > 0;
    // Both are read before step_ is cleared, since the reply depends on which wait has ended.
    const bool delayed = step_ == Step::Delaying;
    const bool message = step_ == Step::MessageHeld;
    step_ = Step::None;
    if (message) {
      heldTo_.clear();
      Reply("451 Requested action aborted: no decision in time");
      return Resume(delivery);
    }
    // The last allowed refusal gives 421 in place of 535, and the text that waited is never fed.
    if (delayed && failures_ >= limits::MaxAuthFailures) {
      Reply("421 Too many authentication failures");
      open_ = false;
      return;
    }
    // A login the host left undecided gets 454 and does not add to failures_.
    Reply(delayed ? "535 Authentication credentials invalid"
                  : "454 Temporary authentication failure");
    return Resume(delivery);
  }
  if (open_ && interval_ > 0 && deadline_ <= now) {
    // The time-out's line goes out at once: the replies a chunk being read holds never do.
    chunkPending_ = false;
    chunkHeld_.clear();
    if (tls_ != Tls::Handshaking) Reply("421 Timeout");  // a handshake has no channel for it
    open_ = false;
  }
}

void ReferenceDialogue::Reply(std::string_view text) {
  // While a chunk is being read its replies gather apart, and ChunkRead sends them on when the
  // last byte is in.
  std::string& to = chunkPending_ ? chunkHeld_ : replies_;
  to.append(text);
  to.append("\r\n");
}

void ReferenceDialogue::Byte(char c, Delivery delivery) {
  // Chunk bytes are counted, not split into lines, so they must not reach line_.
  if (chunkPending_) return ChunkByte(c, delivery);
  // The phase this byte came in. DataLine may clear data_ below, and comparing the two shows that
  // the message has ended.
  const bool inData = data_;
  if (data_) largest_ = std::max(largest_, ++dataBytes_);
  // With an interval of 10000 ms, each MinDataRate x 10 bytes of message text earn a restart,
  // which also sets the count back to zero.
  if (inData && stressed_ &&
      ++dataSinceRestart_ >= uint64_t{limits::MinDataRate} * uint64_t(interval_) / 1000) {
    Restart();
  }
  line_.push_back(c);
  const size_t n = line_.size();
  // Only the pair CR LF ends a line; a lone CR or LF stays in it as content.
  if (n < 2 || line_[n - 2] != '\r' || line_[n - 1] != '\n') return;
  line_.resize(n - 2);
  const std::string line = std::move(line_);
  line_.clear();
  if (inData) {
    DataLine(line, delivery);
    if (stressed_ && !data_) Restart();  // the message has ended
  } else {
    CommandLine(line);
    // Whatever the reply was, a finished command line restarts the countdown even under stress.
    if (stressed_) Restart();
  }
}

void ReferenceDialogue::CommandLine(const std::string& line) {
  // Only the three response steps can be seen here, since Feed passes on no byte while the session
  // waits.
  if (step_ != Step::None) {  // a response of an exchange
    if (line.size() > limits::MaxAuthLine) {
      return EndExchange("501 Authentication response too long");
    }
    return AuthResponse(line);
  }
  if (line.size() > limits::MaxCommandLine) return Reply("500 Syntax error, command unrecognized");
  // Without a space substr(0, npos) takes the whole line as the word, and the argument is empty.
  const size_t space = line.find(' ');
  const std::string word = Upper(line.substr(0, space));
  const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  if (word == "NOOP") return Reply("250 Ok");
  // Ends the transaction and the extended mode, but a login and the last recipient taken stay.
  if (word == "HELO") {
    recipients_.clear();
    recipientRefused_ = false;
    extended_ = mailGiven_ = chunked_ = false;
    return Reply("250 Ok");
  }
  if (word == "EHLO") {
    // Refused before anything is reset, so the transaction under way survives an EHLO without a
    // name.
    if (argument.find_first_not_of(' ') == std::string::npos) return Reply(Unreadable);
    recipients_.clear();
    recipientRefused_ = false;
    extended_ = true;
    mailGiven_ = chunked_ = false;
    const bool offered =
        (offer_ == TlsOffer::StartTls || offer_ == TlsOffer::Required) && tls_ == Tls::Plain;
    const bool auth = auth_.offer == AuthOffer::InClear ||
                      (auth_.offer == AuthOffer::TlsOnly && tls_ == Tls::Encrypted);
    std::vector<std::string> keywords = {
        "Zarvel SMTP OCX v1.0", "PIPELINING", "8BITMIME",     "SMTPUTF8",
        "BINARYMIME",           "CHUNKING",   "SIZE 67108864"};
    if (offered) keywords.emplace_back("STARTTLS");
    if (auth) keywords.emplace_back("AUTH PLAIN LOGIN");
    std::string reply;
    for (size_t k = 0; k < keywords.size(); ++k) {
      // The separator goes before every line but the first, as Reply adds the final CR LF. Only
      // the last keyword has "250 " with a space, which marks the end of the reply.
      reply += (k > 0 ? "\r\n" : "") + std::string(k + 1 == keywords.size() ? "250 " : "250-") +
               keywords[k];
    }
    return Reply(reply);
  }
  if (word == "AUTH") return Auth(argument);
  if (word == "BDAT") return Bdat(argument);
  if (word == "STARTTLS") {
    // When not offered the command is unknown, whatever its argument. Under implicit TLS it is
    // known, but out of sequence once encrypted.
    if (offer_ == TlsOffer::None) return Reply("500 Syntax error, command unrecognized");
    if (!argument.empty()) return Reply(Unreadable);
    if (tls_ == Tls::Encrypted) return Reply("503 Bad sequence of commands");
    Reply("220 Ready to start TLS");
    tls_ = Tls::Handshaking;
    return;
  }
  // Comes before the login check, so a session lacking both hears of STARTTLS first. BDAT is
  // handled earlier and repeats both checks itself, because its chunk must be read even when
  // refused.
  if ((word == "MAIL" || word == "RCPT" || word == "DATA") && offer_ == TlsOffer::Required &&
      tls_ != Tls::Encrypted) {
    return Reply("530 Must issue a STARTTLS command first");
  }
  if ((word == "MAIL" || word == "RCPT" || word == "DATA") && auth_.required && user_.empty()) {
    return Reply("530 Authentication required");
  }
  if (word == "MAIL") {
    bool binary = false;
    if (extended_) {
      // All refusals come before any assignment, so a refused MAIL leaves the session as it was.
      if (mailGiven_) return Reply("503 Bad sequence of commands");
      const std::string refusal = Refusal(argument, true, &binary);
      if (!refusal.empty()) return Reply(refusal);
    }
    // The argument is kept as sent, "FROM:" and parameters included, and delivered messages carry
    // it in that form.
    sender_ = argument;
    recipients_.clear();
    recipientRefused_ = false;
    // Stays false after HELO, where neither RCPT nor DATA asks for a MAIL.
    mailGiven_ = extended_;
    binaryMime_ = binary;
    return Reply("250 Ok");
  }
  if (word == "RCPT") {
    if (extended_ && !mailGiven_) return Reply("503 Bad sequence of commands");
    if (chunked_) return Reply("503 Bad sequence of commands");  // the message has begun
    // Counted before the syntax is looked at: with 100 taken, even a malformed RCPT gets 452.
    if (recipients_.size() == 100) return Reply("452 Too many recipients");
    if (extended_) {
      const std::string refusal = Refusal(argument, false);
      if (!refusal.empty()) return Reply(refusal);
    }
    // A refused recipient does not become recipient_, so it can never be the fallback of a later
    // message.
    if (stages_ && RecipientPolicyRefuses(argument)) {
      recipientRefused_ = true;
      return Reply(RecipientRefusal);
    }
    recipient_ = argument;
    recipients_.push_back(argument);
    return Reply("250 Ok");
  }
  if (word == "DATA") {
    if (extended_) {
      if (!mailGiven_ || binaryMime_ || chunked_) return Reply("503 Bad sequence of commands");
      if (recipients_.empty()) return Reply("503 No valid recipients");
      // The transaction is used up here, so that a new MAIL is accepted after the message. The
      // recipients stay until EndOfMessage takes them.
      mailGiven_ = false;
    } else if (recipients_.empty() && recipientRefused_) {
      // After HELO a message without RCPT goes to the last recipient, but not one whose every
      // RCPT the host refused.
      return Reply("554 No valid recipients");
    }
    data_ = true;
    // Fixed by how the spool fares as DATA arrives. A message begun under SpoolFailsToBegin ends
    // in 451 even if the files are well by its end.
    beginFailed_ = delivery_ == Delivery::SpoolFails || delivery_ == Delivery::SpoolFailsToBegin;
    firstDataLine_ = true;
    dataSize_ = 0;
    dataBytes_ = 0;
    body_.clear();
    return Reply("354 Start mail input; end with <CRLF>.<CRLF>");
  }
  // recipient_ is kept, so after HELO a DATA straight behind RSET still goes to the last recipient
  // taken.
  if (word == "RSET") {
    recipients_.clear();
    recipientRefused_ = false;
    mailGiven_ = chunked_ = false;
    return Reply("250 Ok");
  }
  if (word == "QUIT") {
    Reply("221 Goodbye");
    // Feed stops at a closed session, so commands sent behind QUIT are not read.
    open_ = false;
    return;
  }
  Reply("500 Syntax error, command unrecognized");
}

void ReferenceDialogue::Bdat(const std::string& argument) {
  if (!extended_) return Reply("500 Syntax error, command unrecognized");
  // Its size: digits (leading zeros allowed) of a value in 64 bits, or the session cannot go on.
  const std::string digits = argument.substr(0, argument.find(' '));
  const bool number =
      !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  const std::string value =
      number ? digits.substr(std::min(digits.find_first_not_of('0'), digits.size())) : "";
  // Strings of equal length made of digits compare in numeric order, so the largest 64-bit value
  // can be tested as text before stoull. With no readable size nobody knows where the chunk ends,
  // hence the close.
  if (!number || value.size() > 20 || (value.size() == 20 && value > "18446744073709551615")) {
    Reply("421 Unreadable chunk size, closing connection");
    open_ = false;
    return;
  }
  // A size written only with zeros has become empty and means 0.
  const uint64_t size = value.empty() ? 0 : std::stoull(value);
  // Set before BdatCommand, so that its reply is held until the chunk has been read.
  chunkPending_ = true;
  chunkLeft_ = size;
  // Discarding is the default: each refusal in BdatCommand simply returns, and the chunk's bytes
  // are then read without entering the message.
  chunkInto_ = chunkLast_ = false;
  BdatCommand(argument, size);
  // An empty chunk has no byte to finish it in ChunkByte, so it ends here; "BDAT 0 LAST" completes
  // a message this way.
  if (chunkLeft_ == 0) ChunkRead(delivery_);
}

void ReferenceDialogue::BdatCommand(const std::string& argument, uint64_t size) {
  if (offer_ == TlsOffer::Required && tls_ != Tls::Encrypted) {
    return Reply("530 Must issue a STARTTLS command first");
  }
  if (auth_.required && user_.empty()) return Reply("530 Authentication required");
  if (!mailGiven_) return Reply("503 Bad sequence of commands");
  const size_t space = argument.find(' ');
  const std::string rest = space == std::string::npos ? "" : argument.substr(space + 1);
  if (!rest.empty() && Upper(rest) != "LAST") return Reply(Unreadable);
  chunkLast_ = !rest.empty();
  if (recipients_.empty()) return Reply("503 No valid recipients");
  // Written as a subtraction because size may be near the top of 64 bits, where a sum would wrap.
  // Earlier chunks passed the same test, so chunkBytes_ is never above the limit.
  if (size > limits::MaxMessageSize - (chunked_ ? chunkBytes_ : 0)) {
    // One chunk too many gives up the whole transaction; the next BDAT gets 503 until a new MAIL.
    recipients_.clear();
    recipientRefused_ = false;
    mailGiven_ = chunked_ = false;
    return Reply(TooBig);
  }
  // Only the first chunk resets the body and notes whether the spool could begin; later ones add
  // to them.
  if (!chunked_) {  // the message begins
    chunked_ = true;
    chunkBytes_ = 0;
    dataBytes_ = 0;
    body_.clear();
    beginFailed_ = delivery_ == Delivery::SpoolFails || delivery_ == Delivery::SpoolFailsToBegin;
  }
  chunkInto_ = true;
  chunkBytes_ += size;
  // The last chunk has no reply of its own: EndOfMessage answers for the whole message.
  if (!chunkLast_) Reply("250 Chunk received");
}

void ReferenceDialogue::ChunkByte(char c, Delivery delivery) {
  // At least one byte is left on entry, as Bdat finishes empty chunks itself.
  --chunkLeft_;
  if (chunkInto_) {
    body_.push_back(c);
    largest_ = std::max(largest_, ++dataBytes_);
  }
  // Discarded bytes count towards the rate too, since the client is still sending.
  if (stressed_ &&
      ++dataSinceRestart_ >= uint64_t{limits::MinDataRate} * uint64_t(interval_) / 1000) {
    Restart();
  }
  if (chunkLeft_ > 0) return;
  ChunkRead(delivery);
  if (stressed_) Restart();
}

void ReferenceDialogue::ChunkRead(Delivery delivery) {
  // Cleared first, so that the reply of EndOfMessage goes straight to replies_, behind those held.
  chunkPending_ = false;
  replies_ += std::exchange(chunkHeld_, {});
  // A refused chunk marked LAST delivers nothing: both flags must be set.
  if (!chunkInto_ || !chunkLast_) return;
  mailGiven_ = chunked_ = false;
  dataSize_ = 0;  // its size was counted as its chunks were announced
  EndOfMessage(delivery);
}

void ReferenceDialogue::Auth(const std::string& argument) {
  if (auth_.offer == AuthOffer::None) return Reply("500 Syntax error, command unrecognized");
  // A second login and a login inside a transaction are out of sequence, whatever the mechanism.
  if (!extended_ || !user_.empty() || mailGiven_) return Reply("503 Bad sequence of commands");
  const size_t space = argument.find(' ');
  const std::string mechanism = Upper(argument.substr(0, space));
  const std::string initial = space == std::string::npos ? "" : argument.substr(space + 1);
  if (mechanism.empty() || initial.find(' ') != std::string::npos) return Reply(Unreadable);
  if (mechanism != "PLAIN" && mechanism != "LOGIN") {
    return Reply("504 Unrecognized authentication type");
  }
  // Comes after the mechanism check, so an unknown mechanism in clear gets 504, not 538.
  if (auth_.offer == AuthOffer::TlsOnly && tls_ != Tls::Encrypted) {
    return Reply("538 Encryption required for requested authentication mechanism");
  }
  // Set before the response is read, because AuthResponse chooses its branch by step_.
  step_ = mechanism == "PLAIN" ? Step::PlainResponse : Step::LoginUser;
  if (initial.empty()) return Reply(mechanism == "PLAIN" ? "334 " : "334 VXNlcm5hbWU6");
  // A lone "=" stands for an empty initial response, as distinct from none, which asks for one
  // with 334.
  AuthResponse(initial == "=" ? "" : initial);
}

void ReferenceDialogue::AuthResponse(const std::string& line) {
  // Tested before decoding, as the cancel sign is not base64.
  if (line == "*") return EndExchange("501 Authentication cancelled");
  // The platform's decoder, as the server's: what base64 is, is its to say.
  SecretText decoded;
  if (!os::OpenSslBase64::Instance().Decode(line, decoded)) {
    return EndExchange("501 Response is not valid base64");
  }
  const std::string bytes(decoded.View());
  if (step_ == Step::PlainResponse) {
    std::vector<std::string> parts(1);
    for (char c : bytes) {
      if (c == '\0') {
        parts.emplace_back();
      } else {
        parts.back().push_back(c);
      }
    }
    // Exactly two NULs are required: NUL "bob" NUL "secret" gives an empty part, "bob" and
    // "secret". The first part is not looked at, and a NUL in the password makes a fourth part and
    // a 501.
    if (parts.size() != 3 || parts[1].empty() || parts[2].empty()) return EndExchange(Malformed);
    return Decide(parts[1], parts[2]);
  }
  if (step_ == Step::LoginUser) {
    if (bytes.empty() || bytes.find('\0') != std::string::npos) return EndExchange(Malformed);
    loginUser_ = bytes;
    step_ = Step::LoginPassword;
    return Reply("334 UGFzc3dvcmQ6");
  }
  if (bytes.empty()) return EndExchange(Malformed);
  Decide(loginUser_, bytes);
}

// For exchanges that end before the host is asked; they leave failures_ alone and start no delay.
void ReferenceDialogue::EndExchange(std::string_view reply) {
  step_ = Step::None;
  loginUser_.clear();
  Reply(reply);
}

void ReferenceDialogue::Decide(const std::string& user, const std::string& password) {
  switch (HostPolicy(user, password)) {
    case HostAnswer::Accept:
      step_ = Step::None;
      user_ = user;
      // The host's answer restarts the countdown even under stress, where a response line might
      // not be enough by itself.
      Restart();
      return Reply("235 Authentication successful");
    case HostAnswer::Drop:
      step_ = Step::None;
      Restart();
      return Reply("454 Temporary authentication failure");
    case HostAnswer::Refuse:
      return Refused();
    case HostAnswer::Hold:
      step_ = Step::Deciding;
      // Stored for both mechanisms, so that HostAnswers need not know which one was used.
      loginUser_ = user;
      heldPassword_ = password;
      // With no interval the wait never ends by the clock, only by HostAnswers or the end of the
      // session.
      waitDeadline_ = interval_ > 0 ? now_ + interval_ : -1;
      return;
  }
}

// No reply yet: ClockAt sends it once the delay is over. The delay does not depend on interval_,
// so it ends even in a session without a time-out.
void ReferenceDialogue::Refused() {
  ++failures_;
  step_ = Step::Delaying;
  waitDeadline_ = now_ + limits::AuthFailureDelay;
}

void ReferenceDialogue::DataLine(const std::string& line, Delivery delivery) {
  if (line == ".") return EndOfMessage(delivery);
  // CR LF goes before each line but the first, so the body has none at its end. Lines "a", "b" and
  // "." give a body of four bytes and a dataSize_ of 4.
  if (!firstDataLine_) {
    body_.append("\r\n");
    dataSize_ += 2;
  }
  firstDataLine_ = false;
  // The size counts the line as sent: "..x" adds 3 here, but only ".x" goes into the body.
  dataSize_ += line.size();
  // Transparency: a line's first dot was added by the sender.
  body_.append(line.starts_with('.') ? line.substr(1) : line);
}

void ReferenceDialogue::EndOfMessage(Delivery delivery) {
  data_ = false;
  // Without RCPT in its transaction, the message goes to the last recipient taken before.
  std::vector<std::string> to = std::move(recipients_);
  recipients_.clear();
  recipientRefused_ = false;
  if (to.empty()) to.push_back(recipient_);
  // The checks run in a fixed order, size, then spool, then the host's policy, and the first to
  // fail gives the only reply.
  if (dataSize_ > limits::MaxMessageSize) {
    return Reply("552 Message size exceeds fixed maximum message size");
  }
  if (beginFailed_ || delivery == Delivery::SpoolFails ||
      delivery == Delivery::SpoolFailsToFinish) {
    return Reply("451 Requested action aborted: local error in processing");
  }
  if (stages_) {
    switch (MessagePolicy(body_)) {
      case HostAnswer::Hold:
        step_ = Step::MessageHeld;
        // The recipients move out of the transaction and wait for HostAnswers; if the clock ends
        // the wait instead, they are dropped.
        heldTo_ = std::move(to);
        waitDeadline_ = interval_ > 0 ? now_ + interval_ : -1;
        return;
      case HostAnswer::Refuse:
        return Reply(MessageRefusal);
      default:
        break;
    }
  }
  Deliver(to);
}

void ReferenceDialogue::Deliver(const std::vector<std::string>& to) {
  Reply("250 OK Mail received");
  // sender_ and body_ are still those of this message even after a hold, because no command is
  // read while the session waits.
  for (const std::string& recipient : to) delivered_.push_back({sender_, recipient, body_});
  // A running total: a message to two recipients and then one to a single recipient record 2 and
  // 3.
  acknowledgedEnds_.push_back(delivered_.size());
}

}  // namespace smtp::fuzz

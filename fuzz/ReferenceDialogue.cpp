// ReferenceDialogue - the protocol as the server promises it, one byte at a time.
#include "fuzz/ReferenceDialogue.h"

#include <algorithm>

#include "SMTPServer/protocol/Limits.h"

namespace smtp::fuzz {

namespace {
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
std::string Refusal(const std::string& arg, bool sender) {
  const std::string prefix = sender ? "FROM:" : "TO:";
  if (Upper(arg.substr(0, prefix.size())) != prefix) return Unreadable;
  size_t i = prefix.size();
  while (i < arg.size() && arg[i] == ' ') ++i;
  if (i >= arg.size() || arg[i] != '<') return Unreadable;
  size_t j = i + 1;
  bool quoted = false;
  for (;; ++j) {
    if (j >= arg.size()) return Unreadable;
    const auto c = static_cast<unsigned char>(arg[j]);
    if (quoted && c == '\\' && j + 1 < arg.size()) {
      ++j;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && c == '>') break;
    if (c < 32 || c == 127 || (!quoted && c == ' ')) return Unreadable;
  }
  if (j == i + 1 && !sender) return Unreadable;
  const std::string rest = arg.substr(j + 1);
  if (!rest.empty() && rest[0] != ' ') return Unreadable;
  std::vector<std::string> seen;
  std::string worst;
  size_t from = 0;
  while (from < rest.size()) {
    size_t end = rest.find(' ', from);
    if (end == std::string::npos) end = rest.size();
    const std::string token = rest.substr(from, end - from);
    from = end + 1;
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
    if (std::find(seen.begin(), seen.end(), keyword) != seen.end()) return Unreadable;
    seen.push_back(keyword);
    if (sender && keyword == "SIZE") {
      if (value.empty() || value.size() > 20) return Unreadable;
      for (char c : value) {
        if (c < '0' || c > '9') return Unreadable;
      }
      const std::string digits = value.substr(std::min(value.find_first_not_of('0'), value.size()));
      if ((digits.size() > 8 || std::stoull("0" + digits) > limits::MaxMessageSize) &&
          worst.empty()) {
        worst = TooBig;
      }
    } else if (sender && keyword == "BODY") {
      if (Upper(value) != "7BIT" && Upper(value) != "8BITMIME") return Unreadable;
    } else if (sender && keyword == "SMTPUTF8") {
      if (hasValue) return Unreadable;
    } else {
      worst = NotOffered;
    }
  }
  return worst;
}

}  // namespace

ReferenceDialogue::ReferenceDialogue(Admission admission, int64_t now, int32_t intervalMs,
                                     TlsOffer tls)
    : open_(admission == Admission::Greeted),
      deadline_(now + intervalMs),
      interval_(intervalMs),
      offer_(tls) {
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
  now_ = now;
  Restart();
  if (!greeted_) return Greet();
  // Nothing said in clear counts any more.
  recipients_.clear();
  extended_ = mailGiven_ = false;
  sender_.clear();
  recipient_.clear();
}

void ReferenceDialogue::Receive(std::string_view text, int64_t now, Delivery delivery,
                                bool stressed) {
  if (!open_ || tls_ == Tls::Handshaking) return;
  now_ = now;
  stressed_ = stressed && interval_ > 0;
  if (!stressed_ || (!data_ && line_.empty())) Restart();
  for (char c : text) {
    // Behind STARTTLS: never read, whether in the same arrival or later.
    if (!open_ || tls_ == Tls::Handshaking) return;
    Byte(c, delivery);
  }
}

void ReferenceDialogue::Restart() {
  deadline_ = now_ + interval_;
  dataSinceRestart_ = 0;
}

void ReferenceDialogue::ClockAt(int64_t now) {
  if (open_ && interval_ > 0 && deadline_ <= now) {
    if (tls_ != Tls::Handshaking) Reply("421 Timeout");  // a handshake has no channel for it
    open_ = false;
  }
}

void ReferenceDialogue::Reply(std::string_view text) {
  replies_.append(text);
  replies_.append("\r\n");
}

void ReferenceDialogue::Byte(char c, Delivery delivery) {
  const bool inData = data_;
  if (data_) largest_ = std::max(largest_, ++dataBytes_);
  if (inData && stressed_ &&
      ++dataSinceRestart_ >= uint64_t{limits::MinDataRate} * uint64_t(interval_) / 1000) {
    Restart();
  }
  line_.push_back(c);
  const size_t n = line_.size();
  if (n < 2 || line_[n - 2] != '\r' || line_[n - 1] != '\n') return;
  line_.resize(n - 2);
  const std::string line = std::move(line_);
  line_.clear();
  if (inData) {
    DataLine(line, delivery);
    if (stressed_ && !data_) Restart();  // the message has ended
  } else {
    CommandLine(line);
    if (stressed_) Restart();
  }
}

void ReferenceDialogue::CommandLine(const std::string& line) {
  if (line.size() > limits::MaxCommandLine) return Reply("500 Syntax error, command unrecognized");
  const size_t space = line.find(' ');
  const std::string word = Upper(line.substr(0, space));
  const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
  if (word == "NOOP") return Reply("250 Ok");
  if (word == "HELO") {
    recipients_.clear();
    extended_ = mailGiven_ = false;
    return Reply("250 Ok");
  }
  if (word == "EHLO") {
    if (argument.find_first_not_of(' ') == std::string::npos) return Reply(Unreadable);
    recipients_.clear();
    extended_ = true;
    mailGiven_ = false;
    const bool offered =
        (offer_ == TlsOffer::StartTls || offer_ == TlsOffer::Required) && tls_ == Tls::Plain;
    return Reply("250-Zarvel SMTP OCX v1.0\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n" +
                 std::string(offered ? "250-SIZE 67108864\r\n250 STARTTLS" : "250 SIZE 67108864"));
  }
  if (word == "STARTTLS") {
    if (!argument.empty()) return Reply(Unreadable);
    if (tls_ == Tls::Encrypted) return Reply("503 Bad sequence of commands");
    if (offer_ == TlsOffer::None) return Reply("454 TLS not available due to temporary reason");
    Reply("220 Ready to start TLS");
    tls_ = Tls::Handshaking;
    return;
  }
  if ((word == "MAIL" || word == "RCPT" || word == "DATA") && offer_ == TlsOffer::Required &&
      tls_ != Tls::Encrypted) {
    return Reply("530 Must issue a STARTTLS command first");
  }
  if (word == "MAIL") {
    if (extended_) {
      if (mailGiven_) return Reply("503 Bad sequence of commands");
      const std::string refusal = Refusal(argument, true);
      if (!refusal.empty()) return Reply(refusal);
    }
    sender_ = argument;
    recipients_.clear();
    mailGiven_ = extended_;
    return Reply("250 Ok");
  }
  if (word == "RCPT") {
    if (extended_ && !mailGiven_) return Reply("503 Bad sequence of commands");
    if (recipients_.size() == 100) return Reply("452 Too many recipients");
    if (extended_) {
      const std::string refusal = Refusal(argument, false);
      if (!refusal.empty()) return Reply(refusal);
    }
    recipient_ = argument;
    recipients_.push_back(argument);
    return Reply("250 Ok");
  }
  if (word == "DATA") {
    if (extended_) {
      if (!mailGiven_) return Reply("503 Bad sequence of commands");
      if (recipients_.empty()) return Reply("503 No valid recipients");
      mailGiven_ = false;
    }
    data_ = true;
    firstDataLine_ = true;
    dataSize_ = 0;
    dataBytes_ = 0;
    body_.clear();
    return Reply("354 Start mail input; end with <CRLF>.<CRLF>");
  }
  if (word == "RSET") {
    recipients_.clear();
    mailGiven_ = false;
    return Reply("250 Ok");
  }
  if (word == "QUIT") {
    Reply("221 Goodbye");
    open_ = false;
    return;
  }
  Reply("500 Syntax error, command unrecognized");
}

void ReferenceDialogue::DataLine(const std::string& line, Delivery delivery) {
  if (line == ".") return EndOfMessage(delivery);
  if (!firstDataLine_) {
    body_.append("\r\n");
    dataSize_ += 2;
  }
  firstDataLine_ = false;
  dataSize_ += line.size();
  // Transparency: a line's first dot was added by the sender.
  body_.append(line.starts_with('.') ? line.substr(1) : line);
}

void ReferenceDialogue::EndOfMessage(Delivery delivery) {
  data_ = false;
  // Without RCPT in its transaction, the message goes to the last recipient taken before.
  std::vector<std::string> to = std::move(recipients_);
  recipients_.clear();
  if (to.empty()) to.push_back(recipient_);
  if (dataSize_ > limits::MaxMessageSize) {
    return Reply("552 Message size exceeds fixed maximum message size");
  }
  if (delivery == Delivery::SpoolFails) {
    return Reply("451 Requested action aborted: local error in processing");
  }
  Reply("250 OK Mail received");
  for (const std::string& recipient : to) delivered_.push_back({sender_, recipient, body_});
  acknowledgedEnds_.push_back(delivered_.size());
}

}  // namespace smtp::fuzz

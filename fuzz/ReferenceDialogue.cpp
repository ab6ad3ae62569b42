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
}  // namespace

ReferenceDialogue::ReferenceDialogue(Admission admission, int64_t now, int32_t intervalMs)
    : open_(admission == Admission::Greeted), deadline_(now + intervalMs), interval_(intervalMs) {
  if (admission == Admission::Greeted) {
    replies_ =
        "220-Zarvel SMTP OCX v1.0\r\n"
        "220-eMail: mail@smtp.invalid\r\n"
        "220 SMTP Server ready\r\n";
  } else if (admission == Admission::TurnedAway) {
    replies_ = "421 No more user. Try again later!\r\n";
  }
}

void ReferenceDialogue::Receive(std::string_view text, int64_t now, Delivery delivery) {
  if (!open_) return;
  deadline_ = now + interval_;
  for (char c : text) {
    if (!open_) return;
    Byte(c, delivery);
  }
}

void ReferenceDialogue::ClockAt(int64_t now) {
  if (open_ && interval_ > 0 && deadline_ <= now) {
    Reply("421 Timeout");
    open_ = false;
  }
}

void ReferenceDialogue::Reply(std::string_view text) {
  replies_.append(text);
  replies_.append("\r\n");
}

void ReferenceDialogue::Byte(char c, Delivery delivery) {
  if (data_) largest_ = std::max(largest_, ++dataBytes_);
  line_.push_back(c);
  const size_t n = line_.size();
  if (n < 2 || line_[n - 2] != '\r' || line_[n - 1] != '\n') return;
  line_.resize(n - 2);
  const std::string line = std::move(line_);
  line_.clear();
  if (data_) {
    DataLine(line, delivery);
  } else {
    CommandLine(line);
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
    return Reply("250 Ok");
  }
  if (word == "MAIL") {
    sender_ = argument;
    recipients_.clear();
    return Reply("250 Ok");
  }
  if (word == "RCPT") {
    if (recipients_.size() == 100) return Reply("452 Too many recipients");
    recipient_ = argument;
    recipients_.push_back(argument);
    return Reply("250 Ok");
  }
  if (word == "DATA") {
    data_ = true;
    firstDataLine_ = true;
    dataSize_ = 0;
    dataBytes_ = 0;
    body_.clear();
    return Reply("354 Start mail input; end with <CRLF>.<CRLF>");
  }
  if (word == "RSET") {
    recipients_.clear();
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
}

}  // namespace smtp::fuzz

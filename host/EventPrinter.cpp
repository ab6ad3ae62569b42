// EventPrinter - the JSON and the text form of each event.
#include "host/EventPrinter.h"

#include <optional>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "SMTPServer/types/Variant.h"

namespace smtp::host {

namespace {
// Keys in the order the lines are documented in.
using Json = nlohmann::ordered_json;

// Turns each event into one line of the chosen format and hands it to the shared EventOutput.
// Lines nobody waits for are queued through Line; the Message event and a JSON NewMailData go
// through Written, and Message answers the client by whether its line got out. In Count mode
// deliveries are added to delivered_ instead, which Shutdown gives to EventOutput to be summed
// over the workers. Strings the client chose are encoded on the way, by code point for JSON and
// with escapes for text.
std::string Dump(const Json& object) {
  return object.dump();
}

// A session's TLS and user, as its lines give them: in text after the client, in JSON as keys.
std::string TlsText(const SessionFacts& facts) {
  // An empty protocol stands for a session in clear, which adds nothing to the line.
  if (facts.TlsProtocol.empty()) return "";
  std::string text = ", " + facts.TlsProtocol + " " + facts.TlsCipher;
  if (!facts.TlsClientSubject.empty()) {
    text += ", client certificate " + EscapeForTerminal(facts.TlsClientSubject) +
            (facts.TlsClientVerified ? " (verified)" : " (not verified)");
  }
  return text;
}
std::string UserText(const SessionFacts& facts) {
  // Brings its own leading comma, as TlsText does, so that callers can append it whether or not it
  // is empty.
  return facts.User.empty() ? "" : ", user " + EscapeForTerminal(facts.User);
}
// The session's TLS, null in clear; its client certificate null when the client sent none.
Json TlsJson(const SessionFacts& e) {
  if (e.TlsProtocol.empty()) return nullptr;
  // Stays null when there is no subject, so a reader can tell "no certificate sent" from "sent but
  // not verified".
  Json client = nullptr;
  if (!e.TlsClientSubject.empty()) {
    client = {{"subject", BytesAsCodePoints(e.TlsClientSubject)},
              {"verified", e.TlsClientVerified}};
  }
  return {{"protocol", e.TlsProtocol}, {"cipher", e.TlsCipher}, {"client", std::move(client)}};
}

// The text form of a message's line: where it came from, its envelope, its size.
std::string MessageText(const Envelope& e, size_t size) {
  std::string text = "Message: session " + std::to_string(e.Session) + " from " + e.ClientAddress +
                     " port " + std::to_string(e.ClientPort);
  text += TlsText(e) + ", sender <" + EscapeForTerminal(e.SenderPath) + ">, " +
          std::to_string(e.Recipients.size()) + " recipients";
  for (const auto& r : e.Recipients) text += " <" + EscapeForTerminal(r.Path) + ">";
  text += ", " + std::to_string(size) + " bytes";
  return text + UserText(e);
}

// The JSON line of a message: its envelope, then its body, borrowed.
LineWriter::Line MessageJson(const Envelope& e) {
  Json head = {{"event", "Message"},
               {"session", e.Session},
               {"peer", {{"address", e.ClientAddress}, {"port", e.ClientPort}}},
               {"local", {{"address", e.ServerAddress}, {"port", e.ServerPort}}},
               {"tls", TlsJson(e)},
               {"greeting", BytesAsCodePoints(e.Greeting)},
               {"extended", e.Extended},
               {"user", BytesAsCodePoints(e.User)},
               {"from", BytesAsCodePoints(e.Sender)},
               {"from_path", BytesAsCodePoints(e.SenderPath)}};
  Json parameters = Json::array();
  for (const auto& p : e.Parameters) {
    // On an array, push_back makes the two strings one element, [keyword, value]; on an object it
    // would read them as a key and its value.
    parameters.push_back({BytesAsCodePoints(p.Keyword), BytesAsCodePoints(p.Value)});
  }
  // The keys come out in the order they are added, so parameters, recipients and received_ms
  // follow the envelope's fields, with the body last.
  head["parameters"] = std::move(parameters);
  Json recipients = Json::array();
  for (const auto& r : e.Recipients) {
    recipients.push_back(
        {{"to", BytesAsCodePoints(r.Argument)}, {"path", BytesAsCodePoints(r.Path)}});
  }
  head["recipients"] = std::move(recipients);
  head["received_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(e.Received.time_since_epoch()).count();
  std::string text = head.dump();
  text.pop_back();  // the closing brace: the body follows, escaped by the writer
  // Three parts written one after the other: {"event":"Message",... without its brace, then
  // ,"body":" and the body, then the quote and brace that close the line. The body stays in e,
  // which must live until the line is written; Written returns no sooner.
  return {text + R"(,"body":")", e.Body, R"("})"};
}
}  // namespace

std::string EscapeForTerminal(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    // The backslash is escaped as well, so that a \x in the result can only come from an escaped
    // byte, not from a client that typed one. The loop takes bytes as unsigned, so those above 127
    // compare as large and are escaped.
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text.push_back(static_cast<char>(byte));
    } else {
      constexpr char Upper[] = "0123456789ABCDEF";
      // The high four bits give the first digit, the low four the second: byte 27 is 1 and 11,
      // written \x1B. The array has no closing zero, so its length is passed to append.
      const char escaped[] = {'\\', 'x', Upper[byte >> 4], Upper[byte & 0xF]};
      text.append(escaped, sizeof escaped);
    }
  }
  return text;
}

// Both out and wait are kept by reference or pointer, so they must outlive the printer.
// listeningPort is not called until Startup, when the port is known.
EventPrinter::EventPrinter(EventOutput& out, EventFormat format,
                           std::function<int32_t()> listeningPort, OutputWait* wait)
    : out_(out), format_(format), listeningPort_(std::move(listeningPort)), wait_(wait) {}

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(ms);
  std::tm utc{};
  // gmtime_r fills the local utc rather than a buffer shared by the process, so printers on
  // several worker threads can format times at once.
  gmtime_r(&seconds, &utc);
  char text[64];
  const auto fraction = (ms - std::chrono::floor<std::chrono::seconds>(ms)).count();
  // tm counts years from 1900 and months from 0, hence the two additions. The fraction is padded
  // to three digits: 7 ms is written .007.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(fraction));
  return text;
}

std::string EventPrinter::Stamped(const std::string& text) const {
  // A JSON line must stay one bare object, so no time goes before it; Connect and Close carry
  // theirs as a key instead.
  if (format_ == EventFormat::Json) return text;
  return Rfc3339(std::chrono::system_clock::now()) + " " + text;
}

void EventPrinter::Line(const std::string& text) {
  // Whether the line was taken is not looked at here, so this suits events whose outcome changes
  // nothing for the client.
  out_.Line(Stamped(text));
}

void EventPrinter::NewMailFile(std::string& FileName) {
  if (format_ == EventFormat::Count) {
    ++delivered_.files;
  } else if (format_ == EventFormat::Json) {
    Line(Dump({{"event", "NewMailFile"}, {"path", BytesAsCodePoints(FileName)}}));
  } else {
    Line("NewMailFile: " + EscapeForTerminal(FileName));
  }
}

void EventPrinter::NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) {
  // Count mode returns before the variants are turned into text, so a load test pays for two
  // additions per message and no formatting.
  if (format_ == EventFormat::Count) {
    ++delivered_.messages;
    delivered_.bytes += MsgBody.size();
    return;
  }
  const std::string from = MsgFrom.ToString();
  const std::string to = MsgTo.ToString();
  if (format_ == EventFormat::Json) {
    // Escaped by the writer as it writes: a message of control bytes is six times its size as a
    // line. The body is lent until the line is out; a failure stops the program (WhenFailed).
    out_.Written({R"({"event":"NewMailData","from":")" + JsonInside(from) + R"(","to":")" +
                      JsonInside(to) + R"(","body":")",
                  MsgBody, R"("})"},
                 wait_);
  } else {
    // The text form gives the size and not the body, so nothing is lent and the line can simply be
    // queued.
    Line("NewMailData: from " + EscapeForTerminal(from) + " to " + EscapeForTerminal(to) + ", " +
         std::to_string(MsgBody.size()) + " bytes");
  }
}

// The verdict follows the line: accepted once it is written, refused when it was given up. The
// calling thread waits through wait_ in between, so other sessions' events may arrive meanwhile.
MessageVerdict EventPrinter::Message(const Envelope& e) {
  bool printed = false;
  if (format_ == EventFormat::Json) {
    printed = out_.Written(MessageJson(e), wait_);
  } else if (format_ == EventFormat::Text) {
    // Taken as a stream, its text was held by nobody: the stream knows its size.
    const std::optional<size_t> streamed = sizes_ ? sizes_->Of(e.Session) : std::nullopt;
    // The body's own size serves when no sizes_ was set or it knows nothing of this session. The
    // line lends no body, yet it goes through Written, because the message may not be acknowledged
    // before it is out.
    printed =
        out_.Written({Stamped(MessageText(e, streamed.value_or(e.Body.size()))), {}, {}}, wait_);
  } else {
    // Count mode has no line that could fail, and the bytes are added elsewhere, by NewMailData or
    // CountBytes.
    return MessageVerdict::Accept();  // nothing is printed per message
  }
  if (printed) return MessageVerdict::Accept();
  // A reply beginning with 4 is a temporary failure in SMTP, so the sender keeps the message and
  // may try again.
  return MessageVerdict::Refuse("451 Requested action aborted: local error in processing");
}

// Prints in Json and Text and does nothing in Count. Of the login's fields, the password is not
// among those written.
void EventPrinter::Login(const LoginRequest& login, bool accepted) {
  if (format_ == EventFormat::Json) {
    Line(Dump({{"event", "Login"},
               {"session", login.Session},
               {"peer", {{"address", login.ClientAddress}, {"port", login.ClientPort}}},
               {"mechanism", login.Mechanism},
               {"user", BytesAsCodePoints(login.User)},
               {"authorization", BytesAsCodePoints(login.Authorization)},
               {"accepted", accepted}}));
  } else if (format_ == EventFormat::Text) {
    Line("Login: session " + std::to_string(login.Session) + " from " + login.ClientAddress +
         " port " + std::to_string(login.ClientPort) + ", " + login.Mechanism + " user " +
         EscapeForTerminal(login.User) +
         (login.Authorization.empty() ? "" : " for " + EscapeForTerminal(login.Authorization)) +
         (accepted ? " accepted" : " refused"));
  }
}

namespace {

const char* HowItEnded(SessionEnd how) {
  switch (how) {
    case SessionEnd::Quit:
      return "quit";
    case SessionEnd::TimedOut:
      return "timeout";
    case SessionEnd::HungUp:
      return "hangup";
    case SessionEnd::Refused:
      return "refused";
    case SessionEnd::ServerClosing:
      return "closing";
  }
  // Reached by a value outside the cases above, which then reads as the server closing.
  return "closing";
}

Json Peer(const SessionFacts& facts) {
  return {{"address", facts.ClientAddress}, {"port", facts.ClientPort}};
}

// Shared by Connect and Close, so that both lines name a session in the same words and can be
// matched by its number.
std::string From(const SessionFacts& facts) {
  return "session " + std::to_string(facts.Session) + " from " + facts.ClientAddress + " port " +
         std::to_string(facts.ClientPort);
}

}  // namespace

void EventPrinter::Connect(const ConnectRequest& r) {
  if (format_ == EventFormat::Json) {
    Line(Dump({{"event", "Connect"},
               {"time", Rfc3339(std::chrono::system_clock::now())},
               {"session", r.Session},
               {"peer", Peer(r)},
               {"local", {{"address", r.ServerAddress}, {"port", r.ServerPort}}},
               {"tls", TlsJson(r)}}));
  } else if (format_ == EventFormat::Text) {
    // TLS appears here when the session was encrypted before it began; after STARTTLS it shows in
    // Close.
    Line("Connect: " + From(r) + " to " + r.ServerAddress + " port " +
         std::to_string(r.ServerPort) + TlsText(r));
  }
}

void EventPrinter::Close(const CloseReport& r) {
  if (format_ == EventFormat::Json) {
    Line(Dump({{"event", "Close"},
               {"time", Rfc3339(std::chrono::system_clock::now())},
               {"session", r.Session},
               {"peer", Peer(r)},
               {"tls", TlsJson(r)},
               {"user", BytesAsCodePoints(r.User)},
               {"how", HowItEnded(r.How)}}));
  } else if (format_ == EventFormat::Text) {
    Line("Close: " + From(r) + TlsText(r) + UserText(r) + ", " + HowItEnded(r.How));
  }
}

void EventPrinter::LoginUnchecked(const LoginRequest& login, const std::string& why) {
  // Goes to standard error in every format, Count included, and so cannot break up the JSON lines
  // on standard output.
  out_.Error("smtpserver: the login of session " + std::to_string(login.Session) +
             " could not be checked (" + why + "); the client was told to try again later");
}

void EventPrinter::Startup() {
  // Each worker must report here, whatever the format, or the count never reaches the number of
  // workers. The last one goes on and asks for its own port.
  if (!out_.Started()) return;
  const int32_t port = listeningPort_();
  if (format_ == EventFormat::Json) {
    Line(Dump({{"event", "Startup"}, {"port", port}}));
  } else {
    Line("Startup: listening on port " + std::to_string(port));
  }
}

void EventPrinter::Shutdown() {
  // Hands over this printer's sums even when the format shows none, because the line waits for all
  // workers. It must run once per printer, as a second call would add the same sums again.
  const auto total = out_.Stopped(delivered_);
  if (!total) return;
  if (format_ == EventFormat::Count) {
    Line("Shutdown: no longer listening; " + std::to_string(total->messages) + " messages of " +
         std::to_string(total->bytes) + " bytes and " + std::to_string(total->files) +
         " spool files delivered");
  } else if (format_ == EventFormat::Json) {
    Line(Dump({{"event", "Shutdown"}}));
  } else {
    Line("Shutdown: no longer listening");
  }
}

void EventPrinter::Connections(int16_t& Sessions) {
  if (format_ == EventFormat::Count) return;
  if (format_ == EventFormat::Json) {
    Line(Dump({{"event", "Connections"}, {"sessions", Sessions}}));
  } else {
    // Singular for exactly one: "1 session open", but "0 sessions open" and "2 sessions open".
    Line("Connections: " + std::to_string(Sessions) + (Sessions == 1 ? " session" : " sessions") +
         " open");
  }
}

}  // namespace smtp::host

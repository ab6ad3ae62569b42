// EventPrinter - the JSON and the text form of each event.
#include "host/EventPrinter.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "SMTPServer/types/Variant.h"

namespace smtp::host {

namespace {
// Keys in the order the lines are documented in.
using Json = nlohmann::ordered_json;

std::string Dump(const Json& object) {
  return object.dump();
}

constexpr char Hex[] = "0123456789abcdef";

// What one byte becomes inside a JSON string, padded to eight bytes so that it is copied whole.
struct Escaped {
  char text[7];
  uint8_t size;
};
static_assert(sizeof(Escaped) == 8);

constexpr std::array<Escaped, 256> JsonEscapes = [] {
  std::array<Escaped, 256> table{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    Escaped& e = table[byte];
    auto two = [&](char a, char b) {
      e.text[0] = a;
      e.text[1] = b;
      e.size = 2;
    };
    switch (byte) {
      case '"':
        two('\\', '"');
        break;
      case '\\':
        two('\\', '\\');
        break;
      case '\b':
        two('\\', 'b');
        break;
      case '\f':
        two('\\', 'f');
        break;
      case '\n':
        two('\\', 'n');
        break;
      case '\r':
        two('\\', 'r');
        break;
      case '\t':
        two('\\', 't');
        break;
      default:
        if (byte < 0x20) {
          const char text[] = {'\\', 'u', '0', '0', Hex[byte >> 4], Hex[byte & 0xF]};
          std::copy(std::begin(text), std::end(text), e.text);
          e.size = 6;
        } else if (byte < 0x80) {
          e.text[0] = static_cast<char>(byte);
          e.size = 1;
        } else {
          two(static_cast<char>(0xC0 | (byte >> 6)), static_cast<char>(0x80 | (byte & 0x3F)));
        }
    }
  }
  return table;
}();

// Whether none of eight bytes needs escaping: none is above 127, below 0x20, '"' or '\\'.
bool EightPlain(const unsigned char* in) {
  constexpr uint64_t Ones = 0x0101010101010101, Highs = 0x8080808080808080;
  uint64_t x;
  std::memcpy(&x, in, 8);
  auto hasZero = [](uint64_t v) { return (v - Ones) & ~v; };
  const uint64_t below = (x - Ones * 0x20) & ~x;
  return ((x | below | hasZero(x ^ (Ones * '"')) | hasZero(x ^ (Ones * '\\'))) & Highs) == 0;
}
// The text form of a message's line: where it came from, its envelope, its size.
std::string MessageText(const Envelope& e) {
  std::string text = "Message: session " + std::to_string(e.Session) + " from " + e.ClientAddress +
                     " port " + std::to_string(e.ClientPort);
  if (!e.TlsProtocol.empty()) text += ", " + e.TlsProtocol + " " + e.TlsCipher;
  text += ", sender <" + EscapeForTerminal(e.SenderPath) + ">, " +
          std::to_string(e.Recipients.size()) + " recipients";
  for (const auto& r : e.Recipients) text += " <" + EscapeForTerminal(r.Path) + ">";
  text += ", " + std::to_string(e.Body.size()) + " bytes";
  if (!e.User.empty()) text += ", user " + EscapeForTerminal(e.User);
  return text;
}
}  // namespace

std::string BytesAsCodePoints(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char byte : bytes) {
    if (byte < 0x80) {
      text.push_back(static_cast<char>(byte));
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

void WriteJsonString(std::ostream& out, std::string_view bytes) {
  if (bytes.empty()) return;
  // A piece of at most 64 KiB, with room for one more escape beyond it.
  const size_t capacity = std::min<size_t>(64 * 1024, bytes.size() * 6);
  const auto buffer = std::make_unique_for_overwrite<char[]>(capacity + sizeof(Escaped));
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = in + bytes.size();
  while (in != end && out) {
    char* at = buffer.get();
    char* const full = at + capacity;
    // Eight bytes a turn: copied as they are when none needs escaping, else each by the table.
    while (end - in >= 8 && full - at >= static_cast<ptrdiff_t>(8 * sizeof(Escaped))) {
      if (EightPlain(in)) {
        std::memcpy(at, in, 8);
        at += 8;
      } else {
        for (int i = 0; i < 8; ++i) {
          const Escaped& escaped = JsonEscapes[in[i]];
          std::memcpy(at, &escaped, sizeof escaped);
          at += escaped.size;
        }
      }
      in += 8;
    }
    while (in != end && at < full) {
      const Escaped& escaped = JsonEscapes[*in++];
      std::memcpy(at, &escaped, sizeof escaped);
      at += escaped.size;
    }
    out.write(buffer.get(), at - buffer.get());
  }
}

std::string EscapeForTerminal(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text.push_back(static_cast<char>(byte));
    } else {
      constexpr char Upper[] = "0123456789ABCDEF";
      const char escaped[] = {'\\', 'x', Upper[byte >> 4], Upper[byte & 0xF]};
      text.append(escaped, sizeof escaped);
    }
  }
  return text;
}

EventPrinter::EventPrinter(EventOutput& out, EventFormat format,
                           std::function<int32_t()> listeningPort)
    : out_(out), format_(format), listeningPort_(std::move(listeningPort)) {}

std::string Rfc3339(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(time);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(ms);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  const auto fraction = (ms - std::chrono::floor<std::chrono::seconds>(ms)).count();
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(fraction));
  return text;
}

bool EventPrinter::Line(const std::string& text) {
  if (format_ == EventFormat::Json) return out_.Line(text);
  return out_.Line(Rfc3339(std::chrono::system_clock::now()) + " " + text);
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
  if (format_ == EventFormat::Count) {
    ++delivered_.messages;
    delivered_.bytes += MsgBody.size();
    return;
  }
  const std::string from = MsgFrom.ToString();
  const std::string to = MsgTo.ToString();
  if (format_ == EventFormat::Json) {
    // Streamed: a message of control bytes is six times its size as a line.
    out_.Line([&](std::ostream& out) {
      out << R"({"event":"NewMailData","from":")";
      WriteJsonString(out, from);
      out << R"(","to":")";
      WriteJsonString(out, to);
      out << R"(","body":")";
      WriteJsonString(out, MsgBody);
      out << R"("})";
    });
  } else {
    Line("NewMailData: from " + EscapeForTerminal(from) + " to " + EscapeForTerminal(to) + ", " +
         std::to_string(MsgBody.size()) + " bytes");
  }
}

MessageVerdict EventPrinter::Message(const Envelope& e) {
  bool printed = false;
  if (format_ == EventFormat::Json) {
    printed = out_.Line([&](std::ostream& out) {
      Json head = {{"event", "Message"},
                   {"session", e.Session},
                   {"peer", {{"address", e.ClientAddress}, {"port", e.ClientPort}}},
                   {"local", {{"address", e.ServerAddress}, {"port", e.ServerPort}}},
                   {"tls", e.TlsProtocol.empty()
                               ? Json(nullptr)
                               : Json{{"protocol", e.TlsProtocol}, {"cipher", e.TlsCipher}}},
                   {"greeting", BytesAsCodePoints(e.Greeting)},
                   {"extended", e.Extended},
                   {"user", BytesAsCodePoints(e.User)},
                   {"from", BytesAsCodePoints(e.Sender)},
                   {"from_path", BytesAsCodePoints(e.SenderPath)}};
      Json parameters = Json::array();
      for (const auto& p : e.Parameters) {
        parameters.push_back({BytesAsCodePoints(p.Keyword), BytesAsCodePoints(p.Value)});
      }
      head["parameters"] = std::move(parameters);
      Json recipients = Json::array();
      for (const auto& r : e.Recipients) {
        recipients.push_back(
            {{"to", BytesAsCodePoints(r.Argument)}, {"path", BytesAsCodePoints(r.Path)}});
      }
      head["recipients"] = std::move(recipients);
      head["received_ms"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(e.Received.time_since_epoch())
              .count();
      std::string text = head.dump();
      text.pop_back();  // the closing brace: the body follows, streamed
      out << text << R"(,"body":")";
      WriteJsonString(out, e.Body);
      out << R"("})";
    });
  } else if (format_ == EventFormat::Text) {
    printed = Line(MessageText(e));
  } else {
    return MessageVerdict::Accept();  // nothing is printed per message
  }
  if (printed) return MessageVerdict::Accept();
  return MessageVerdict::Refuse("451 Requested action aborted: local error in processing");
}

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

void EventPrinter::LoginUnchecked(const LoginRequest& login, const std::string& why) {
  out_.Error("smtpserver: the login of session " + std::to_string(login.Session) +
             " could not be checked (" + why + "); the client was told to try again later");
}

void EventPrinter::Startup() {
  if (!out_.Started()) return;
  const int32_t port = listeningPort_();
  if (format_ == EventFormat::Json) {
    Line(Dump({{"event", "Startup"}, {"port", port}}));
  } else {
    Line("Startup: listening on port " + std::to_string(port));
  }
}

void EventPrinter::Shutdown() {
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
    Line("Connections: " + std::to_string(Sessions) + (Sessions == 1 ? " session" : " sessions") +
         " open");
  }
}

}  // namespace smtp::host

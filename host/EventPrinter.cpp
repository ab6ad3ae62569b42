// EventPrinter - the JSON and the text form of each event.
#include "host/EventPrinter.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "SMTPServer/control/Variant.h"

namespace smtp::host {

namespace {
// Keys in the order the lines are documented in.
using Json = nlohmann::ordered_json;

std::string Dump(const Json& object) {
  return object.dump();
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

std::string EscapeForTerminal(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char byte : bytes) {
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      text.push_back(static_cast<char>(byte));
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  return text;
}

EventPrinter::EventPrinter(EventOutput& out, EventFormat format,
                           std::function<int32_t()> listeningPort)
    : out_(out), format_(format), listeningPort_(std::move(listeningPort)) {}

void EventPrinter::Line(const std::string& text) {
  out_.Line(text);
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
    Line(Dump({{"event", "NewMailData"},
               {"from", BytesAsCodePoints(from)},
               {"to", BytesAsCodePoints(to)},
               {"body", BytesAsCodePoints(MsgBody)}}));
  } else {
    Line("NewMailData: from " + EscapeForTerminal(from) + " to " + EscapeForTerminal(to) + ", " +
         std::to_string(MsgBody.size()) + " bytes");
  }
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

// EhloReply - the keyword lines in their order.
#include "SMTPServer/protocol/EhloReply.h"

#include <vector>

#include "SMTPServer/wire/Limits.h"
#include "SMTPServer/wire/Replies.h"

namespace smtp {

// Collects the first line, the fixed keywords and then the conditional ones in a list, and joins
// them with CR LF between lines and none after the last.
std::string EhloReply(const Offers& offers, const MessageLimits& limits) {
  std::vector<std::string> lines = {replies::Named(offers.ServerName, replies::EhloServerName),
                                    "PIPELINING",
                                    "8BITMIME",
                                    "SMTPUTF8",
                                    "BINARYMIME",
                                    "CHUNKING",
                                    "SIZE " + std::to_string(limits.MaxMessageSize)};
  if (offers.EnhancedCodes) lines.emplace_back("ENHANCEDSTATUSCODES");
  if (offers.StartTls) lines.emplace_back("STARTTLS");
  if (!offers.Auth.empty()) lines.push_back("AUTH " + std::string(offers.Auth));
  // RFC 9422: a client assumes 100 unless told otherwise.
  if (limits.MaxRecipients != MessageLimits().MaxRecipients) {
    // The default comes from a freshly built MessageLimits, so if that default is changed this
    // test follows it.
    lines.push_back("LIMITS RCPTMAX=" + std::to_string(limits.MaxRecipients));
  }
  std::string text;
  for (const std::string& line : lines) {
    // Nothing goes before the first line, so three lines get two separators.
    if (!text.empty()) text += "\r\n";
    text += line;
  }
  return text;
}

}  // namespace smtp

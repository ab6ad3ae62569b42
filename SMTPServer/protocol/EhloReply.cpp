// EhloReply - the keyword lines in their order.
#include "SMTPServer/protocol/EhloReply.h"

#include <vector>

#include "SMTPServer/protocol/Limits.h"
#include "SMTPServer/protocol/Replies.h"

namespace smtp {

// Gathers the lines in a list first and adds the codes afterwards, so an optional keyword can be
// left out without upsetting which line is the last.
std::string EhloReply(const Offers& offers) {
  std::vector<std::string> lines = {std::string(replies::EhloServerName), "PIPELINING", "8BITMIME",
                                    "SMTPUTF8", "SIZE " + std::to_string(limits::MaxMessageSize)};
  if (offers.StartTls) lines.emplace_back("STARTTLS");
  if (!offers.Auth.empty()) lines.push_back("AUTH " + std::string(offers.Auth));
  std::string reply;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) reply += "\r\n";
    // A hyphen says that more lines follow; with neither option offered, the SIZE line gets the
    // space.
    reply += k + 1 == lines.size() ? "250 " : "250-";
    reply += lines[k];
  }
  return reply;
}

}  // namespace smtp

// RecipientVerdicts - the split of an LMTP message's recipients by their verdicts.
#include "SMTPServer/protocol/RecipientVerdicts.h"

#include <exception>
#include <utility>

#include "SMTPServer/types/SMTPError.h"
#include "SMTPServer/wire/Replies.h"
#include "SMTPServer/wire/Reply.h"

namespace smtp {
namespace {

// The lines recipient k is sent for its refusal.
std::string RefusalLines(const MessageVerdict& verdict, size_t k, ReplyStyle style,
                         MessageLoop& loop) {
  std::string lines;
  if (!IsSendable(verdict)) {
    // Thrown and caught on the spot to give ReportError a current exception. The throw does not
    // leave the function, so the recipient still gets the 451 lines and the split goes on.
    try {
      throw SMTPError(ErrorNumber::InvalidArgument,
                      "the message stage refused recipient " + std::to_string(k + 1) + " with \"" +
                          verdict.Reply().substr(0, 80) +
                          "\", which is no 4xx or 5xx reply; it was told 451");
    } catch (...) {
      loop.ReportError(std::current_exception());
    }
    AppendReply(lines, replies::LocalError, style);
    return lines;
  }
  std::string text;
  AppendReply(lines, ReplyOf(verdict, style, text), style);
  return lines;
}

}  // namespace

std::vector<std::string> SplitByVerdict(SessionState& state, std::vector<std::string> recipients,
                                        const std::vector<MessageVerdict>& verdicts,
                                        MessageLoop& loop) {
  std::vector<std::string> accepted;
  // Indexed like recipients, not like accepted: with the second of three refused, accepted holds
  // the first and third, and entry 1 holds the refusal.
  state.RecipientReplies.resize(recipients.size());
  // Stops at the shorter list, so neither index can run past its end.
  for (size_t k = 0; k < recipients.size() && k < verdicts.size(); ++k) {
    if (verdicts[k].Accepted()) {
      // The list was taken by value, so moving strings out of it is harmless; the refused branch
      // needs only k.
      accepted.push_back(std::move(recipients[k]));
    } else {
      state.RecipientReplies[k] = RefusalLines(verdicts[k], k, state.Replies, loop);
    }
  }
  return accepted;
}

}  // namespace smtp

// MessageEvents - a refusal's line read into its record, and written back.
#include "SMTPServer/types/MessageEvents.h"

#include <iterator>
#include <utility>

namespace smtp {
namespace {

bool Digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

MessageVerdict MessageVerdict::Refuse(std::string line) {
  // The code, then nothing or a space and the text; a line of another shape is kept whole as
  // the text of no code, so that the check refuses it and the report shows it.
  const bool coded = line.size() >= 3 && Digit(line[0]) && Digit(line[1]) && Digit(line[2]) &&
                     (line.size() == 3 || line[3] == ' ');
  if (!coded) return MessageVerdict(HostReply{0, {}, std::move(line)});
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  return MessageVerdict(HostReply{code, {}, line.size() > 4 ? line.substr(4) : std::string()});
}

MessageVerdict MessageVerdict::Refuse(std::vector<HostReply> lines) {
  if (lines.empty()) return Refuse(HostReply{});
  MessageVerdict verdict(std::move(lines.front()));
  verdict.further_.assign(std::make_move_iterator(lines.begin() + 1),
                          std::make_move_iterator(lines.end()));
  return verdict;
}

std::string MessageVerdict::Reply() const {
  if (refusal_.Code == 0) return refusal_.Text;
  std::string line = std::to_string(refusal_.Code);
  if (!refusal_.Enhanced.empty()) line.append(" ").append(refusal_.Enhanced);
  if (!refusal_.Text.empty()) line.append(" ").append(refusal_.Text);
  return line;
}

}  // namespace smtp

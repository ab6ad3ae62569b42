// PolicyProtocol - writing requests, reading answers, reading actions.
#include "host/PolicyProtocol.h"

#include <algorithm>

#include "SMTPServer/types/NoCase.h"

namespace smtp::host {

namespace {

using Kind = PolicyAction::Kind;

constexpr std::string_view kActionAttribute = "action=";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The action's first word and the rest.
std::pair<std::string_view, std::string_view> Split(std::string_view action) {
  action = Trimmed(action);
  // A word with nothing behind it gives npos, which the second substr would throw on; cut to the
  // size, it gives an empty rest.
  const size_t end = std::min(action.find_first_of(" \t"), action.size());
  return {action.substr(0, end), Trimmed(action.substr(end))};
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// "4.7.1 text" -> the enhanced code, when it is of the reply's class; the text stays behind it.
std::string TakeEnhanced(std::string_view& text, char replyClass) {
  const auto [first, rest] = Split(text);
  // The shortest code that fits is five characters, as "4.7.1"; this also makes the reads of
  // first[0] and first[1] valid when the text is empty.
  if (first.size() < 5 || first[0] != replyClass || first[1] != '.') return {};
  size_t dots = 0;
  for (char c : first.substr(1)) {
    if (c == '.') {
      ++dots;
    } else if (!IsDigit(c)) {
      return {};
    }
  }
  if (dots != 2 || first.back() == '.' || first.find("..") != std::string_view::npos) return {};
  text = rest;
  return std::string(first);
}

PolicyAction Refusal(int code, std::string_view text, std::string_view enhanced,
                     std::string_view fallback) {
  PolicyAction action;
  action.kind = Kind::Refuse;
  // The first digit of the reply, 554 / 100 = 5 giving '5', decides which enhanced code is taken:
  // "REJECT 5.7.1 Go away" sends 5.7.1 with "Go away", while "REJECT 4.7.1 Later" keeps the
  // default 5.7.1 and the text "4.7.1 Later".
  const char replyClass = static_cast<char>('0' + code / 100);
  std::string given = TakeEnhanced(text, replyClass);
  action.reply.Code = code;
  action.reply.Enhanced = given.empty() ? std::string(enhanced) : given;
  action.reply.Text = text.empty() ? std::string(fallback) : std::string(text);
  return action;
}

PolicyAction Unknown(std::string why) {
  PolicyAction action;
  action.kind = Kind::Unknown;
  action.text = std::move(why);
  return action;
}

// "Name: value": a field name of printable characters but the colon, then the colon.
bool IsHeader(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  // Bytes past ASCII fail whether char is signed (they are negative) or not (they are above 126).
  return std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char c) { return c > ' ' && c < 127; });
}

PolicyAction Numeric(std::string_view word, std::string_view rest) {
  const bool threeDigits = word.size() == 3 && std::all_of(word.begin(), word.end(), IsDigit);
  if (!threeDigits || (word[0] != '4' && word[0] != '5')) {
    return Unknown("\"" + std::string(word) + "\" is no action (nor a 4xx or 5xx reply)");
  }
  // stoi cannot throw here, since the word is known to be three digits.
  const int code = std::stoi(std::string(word));
  const bool temporary = word[0] == '4';
  return Refusal(code, rest, temporary ? "4.7.1" : "5.7.1",
                 temporary ? "Try again later" : "Access denied");
}

}  // namespace

std::string FormatPolicyRequest(const PolicyAttributes& attributes) {
  std::string text;
  for (const auto& [name, value] : attributes) {
    text += name;
    text += '=';
    // A line end left in a value would end its line early and make the rest of it an attribute of
    // its own.
    for (char c : value) text += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    text += '\n';
  }
  text += '\n';
  return text;
}

// Works through the whole lines in pending_ and stops at the first answer or fault.
// "action=OK\n\nacti" gives the answer "OK" and leaves "acti" pending for the next call.
PolicyAnswerReader::Result PolicyAnswerReader::Feed(std::string_view text) {
  if (spent_) return {Result::Kind::Garbage, {}, "the connection is out of step"};
  pending_.append(text);
  size_t start = 0;
  for (;;) {
    const size_t end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    std::string_view line(pending_.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Result result = Line(line);
    start = end + 1;
    if (result.kind != Result::Kind::NeedMore) {
      // Erased only now because line is a view into pending_; Line has copied what it keeps.
      pending_.erase(0, start);
      if (result.kind == Result::Kind::Garbage) spent_ = true;
      return result;
    }
  }
  pending_.erase(0, start);
  // What is left is one unfinished line. Line sees only finished ones, so without this check a
  // server that never ends its line would make pending_ grow without bound.
  if (pending_.size() > kPolicyLineLimit) {
    spent_ = true;
    return {Result::Kind::Garbage, {}, "a line of its answer is longer than 1 MiB"};
  }
  return {};
}

PolicyAnswerReader::Result PolicyAnswerReader::Line(std::string_view line) {
  if (!line.empty()) {
    // The 1 is for the line end, so that many tiny lines count towards the limit as well.
    answerBytes_ += line.size() + 1;
    if (line.size() > kPolicyLineLimit) {
      return {Result::Kind::Garbage, {}, "a line of its answer is longer than 1 MiB"};
    }
    if (answerBytes_ > kPolicyAnswerLimit) {
      return {Result::Kind::Garbage, {}, "its answer is longer than 2 MiB"};
    }
    if (line.find('=') == std::string_view::npos) {
      return {Result::Kind::Garbage, {}, "its answer has a line that is no name=value"};
    }
    lines_.emplace_back(line);
    return {};
  }
  if (lines_.empty()) return {Result::Kind::Garbage, {}, "it answered an empty line"};
  // The lines are taken out before they are searched, so that the next answer starts empty and
  // Partial no longer counts them.
  std::vector<std::string> lines;
  lines.swap(lines_);
  answerBytes_ = 0;
  for (const std::string& attribute : lines) {
    // The first action attribute wins; other attributes are passed over.
    if (attribute.starts_with(kActionAttribute)) {
      return {Result::Kind::Answer, attribute.substr(kActionAttribute.size()), {}};
    }
  }
  return {Result::Kind::Garbage, {}, "its answer has no action"};
}

// A first character that is a digit means a reply code, anything else a word compared without
// regard to case. Each branch sets the kind or returns, as a new PolicyAction starts out Unknown.
PolicyAction ReadPolicyAction(std::string_view value) {
  const auto [word, rest] = Split(value);
  if (word.empty()) return Unknown("an empty action");
  if (IsDigit(word[0])) return Numeric(word, rest);
  const std::string name(word);
  const auto is = [&](std::string_view known) { return EqualsNoCase(name, known); };
  PolicyAction action;
  if (is("OK") || is("DUNNO")) {
    action.kind = Kind::Accept;
  } else if (is("REJECT")) {
    action = Refusal(554, rest, "5.7.1", "Access denied");
  } else if (is("DEFER") || is("DEFER_IF_PERMIT")) {
    action = Refusal(450, rest, "4.7.1", "Try again later");
  } else if (is("PREPEND")) {
    if (!IsHeader(rest)) return Unknown("PREPEND with no header (\"Name: value\")");
    action.kind = Kind::Prepend;
    action.header = std::string(rest);
  } else if (is("DISCARD")) {
    action.kind = Kind::Discard;
  } else if (is("WARN") || is("INFO")) {
    action.kind = Kind::Notice;
  } else if (is("HOLD") || is("FILTER") || is("REDIRECT") || is("BCC") || is("DEFER_IF_REJECT")) {
    action.kind = Kind::NotServed;
  } else {
    return Unknown("\"" + name + "\" is no action this program knows");
  }
  // A refusal's words are already in its reply, so its text stays empty.
  if (action.kind != Kind::Refuse) action.text = std::string(rest);
  return action;
}

}  // namespace smtp::host

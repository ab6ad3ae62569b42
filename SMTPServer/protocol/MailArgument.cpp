// MailArgument - the path, the parameters, and the three parameters a sender may give.
#include "SMTPServer/protocol/MailArgument.h"

#include <algorithm>
#include <limits>

#include "SMTPServer/types/NoCase.h"
#include "SMTPServer/wire/Limits.h"

namespace smtp {
namespace {

using Verdict = MailArgument::Verdict;

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Where the path's closing bracket is, from just after its opening one; npos when the path
// holds a space or a control character outside a quoted string, or never closes.
size_t PathEnd(std::string_view text, size_t from) {
  // Inside a quoted string a space or ">" belongs to the path, so this flag decides which rules
  // apply. For <"a>b"@c> the bracket at 3 is passed over and the one at 8 is returned.
  bool quoted = false;
  for (size_t k = from; k < text.size(); ++k) {
    // Unsigned, since the bytes of UTF-8 text may be negative as plain char and would then fall
    // under the c <= 32 test, refusing the path.
    const auto c = static_cast<unsigned char>(text[k]);
    if (quoted) {
      // The character after a backslash is skipped, so an escaped quote does not end the quoted
      // string.
      if (c == '\\' && k + 1 < text.size()) {
        ++k;
      } else if (c == '"') {
        quoted = false;
      } else if (c < 32 || c == 127) {
        return std::string_view::npos;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '>') {
      return k;
    } else if (c <= 32 || c == 127) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

bool GoodKeyword(std::string_view word) {
  return !word.empty() && IsAlnum(word.front()) &&
         std::all_of(word.begin(), word.end(), [](char c) { return IsAlnum(c) || c == '-'; });
}

// Any octet but controls, space and "=" (UTF-8 included).
bool GoodValue(std::string_view value) {
  return !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u != 127 && u != '=';
  });
}

// SIZE's value: 1 to 20 digits; larger than 64 bits reads as the largest value.
std::optional<uint64_t> ReadSize(std::string_view value) {
  // 20 digits are enough for the largest 64-bit value, 18446744073709551615.
  if (value.empty() || value.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Asks whether n * 10 + digit would pass the maximum, without computing it, as the product
    // itself could wrap. Twenty nines saturate at the last digit. A saturated n stays saturated,
    // yet the loop goes on so that a later non-digit is still refused.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      n = std::numeric_limits<uint64_t>::max();
    } else {
      n = n * 10 + digit;
    }
  }
  return n;
}

// The verdict on one parameter a sender gave, filling in what it says.
Verdict SenderParameter(const MailParameter& p, bool hasValue, MailArgument& out,
                        uint64_t maxSize) {
  if (EqualsNoCase(p.Keyword, "SIZE")) {
    if (!hasValue) return Verdict::Syntax;
    out.Size = ReadSize(p.Value);
    if (!out.Size) return Verdict::Syntax;
    // A size equal to maxSize still passes.
    return *out.Size > maxSize ? Verdict::TooBig : Verdict::Ok;
  }
  if (EqualsNoCase(p.Keyword, "BODY")) {
    // BODY without a value arrives here with an empty one, matches no name and ends as Syntax.
    if (EqualsNoCase(p.Value, "7BIT")) {
      out.Body = BodyType::SevenBit;
    } else if (EqualsNoCase(p.Value, "8BITMIME")) {
      out.Body = BodyType::EightBitMime;
    } else if (EqualsNoCase(p.Value, "BINARYMIME")) {
      out.Body = BodyType::BinaryMime;
    } else {
      return Verdict::Syntax;
    }
    return Verdict::Ok;
  }
  if (EqualsNoCase(p.Keyword, "SMTPUTF8")) {
    if (hasValue) return Verdict::Syntax;
    out.Utf8 = true;
    return Verdict::Ok;
  }
  return Verdict::NotRecognized;
}

}  // namespace

// Result starts as Syntax, so each early return reports a line that cannot be read, while keeping
// whatever was filled in before it. Path and the parameters are views into argument, whose text
// must outlive the result.
MailArgument ReadMailArgument(std::string_view argument, PathRole role, uint64_t maxSize) {
  MailArgument out;
  const std::string_view prefix = role == PathRole::Sender ? "FROM:" : "TO:";
  if (argument.size() < prefix.size() || !EqualsNoCase(argument.substr(0, prefix.size()), prefix)) {
    return out;
  }
  size_t at = prefix.size();
  while (at < argument.size() && argument[at] == ' ') ++at;  // "FROM: <a@b>" is common enough
  if (at == argument.size() || argument[at] != '<') return out;
  const size_t close = PathEnd(argument, at + 1);
  if (close == std::string_view::npos) return out;
  // For "FROM:<a@b>" at is 5 and close is 9, so three characters from 6 are taken.
  out.Path = argument.substr(at + 1, close - at - 1);
  // Only a sender may be null: "FROM:<>" is read on, "TO:<>" is Syntax.
  if (out.Path.empty() && role == PathRole::Recipient) return out;
  std::string_view rest = argument.substr(close + 1);
  if (!rest.empty() && rest.front() != ' ') return out;

  Verdict verdict = Verdict::Ok;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view token = rest.substr(0, rest.find(' '));
    rest.remove_prefix(token.size());
    const size_t equals = token.find('=');
    const bool hasValue = equals != std::string_view::npos;
    // Split at the first "=": "SIZE=" has a value, though an empty one, and "A=b=c" has the value
    // "b=c". GoodValue refuses both.
    MailParameter p{token.substr(0, equals), hasValue ? token.substr(equals + 1) : ""};
    if (!GoodKeyword(p.Keyword) || (hasValue && !GoodValue(p.Value))) return out;
    for (const MailParameter& seen : out.Parameters) {
      if (EqualsNoCase(seen.Keyword, p.Keyword)) return out;  // once each
    }
    out.Parameters.push_back(p);
    // No parameter is known for a recipient, so a well-formed one gives NotRecognized.
    const Verdict one = role == PathRole::Sender ? SenderParameter(p, hasValue, out, maxSize)
                                                 : Verdict::NotRecognized;
    if (one == Verdict::Syntax) return out;
    // Verdict is declared worst first, so the minimum is the worst so far: an oversized SIZE
    // followed by an unknown FOO ends as NotRecognized. Reading goes on after either, because a
    // later syntax error outranks both.
    verdict = std::min(verdict, one);
  }
  out.Result = verdict;
  return out;
}

}  // namespace smtp

// MailArgument - the argument of MAIL or RCPT in an extended session: a path in angle brackets,
// then parameters, each KEYWORD or KEYWORD=value, separated by spaces.
//
// Only reading: the argument text itself stays the record's, as sent. A plain (HELO) session's
// arguments are never read this way.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "SMTPServer/wire/Limits.h"

namespace smtp {

struct MailParameter {
  std::string_view Keyword;  // as sent
  std::string_view Value;    // empty when the parameter has none
};

// BinaryMime (RFC 3030) comes with BDAT only: DATA after it is 503.
enum class BodyType { Unstated, SevenBit, EightBitMime, BinaryMime };

struct MailArgument {
  // Worst first: a line that cannot be read is 501 before a parameter not offered is 555, and
  // that before a declared size over the limit is 552.
  enum class Verdict { Syntax, NotRecognized, TooBig, Ok };
  Verdict Result = Verdict::Syntax;
  std::string_view Path;  // between the angle brackets (empty for MAIL's null path)
  std::vector<MailParameter> Parameters;
  std::optional<uint64_t> Size;  // SIZE=, saturated at the largest value
  BodyType Body = BodyType::Unstated;
  bool Utf8 = false;  // SMTPUTF8
};

// Reads "FROM:<path> params" (Sender) or "TO:<path> params" (Recipient); a SIZE above maxSize
// is TooBig.
enum class PathRole { Sender, Recipient };
MailArgument ReadMailArgument(std::string_view argument, PathRole role,
                              uint64_t maxSize = limits::MaxMessageSize);

}  // namespace smtp

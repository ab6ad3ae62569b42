// Base64Decoder - the platform's base64 (RFC 4648), which the logins of AUTH are sent in.
//
// The component decodes no base64 of its own: the real platform's decoder is a well-kept
// library's, and the fake platform uses the same one, so tests decode as the server does.
#pragma once

#include <string_view>

#include "SMTPServer/types/SecretText.h"

namespace smtp {

class Base64Decoder {
 public:
  virtual ~Base64Decoder() = default;
  // Decodes text into decoded. Only the 64 letters and its final padding are base64, in groups
  // of four: anything else (spaces, line ends, a missing "=") returns false, with decoded empty.
  virtual bool Decode(std::string_view text, SecretText& decoded) const = 0;
};

}  // namespace smtp

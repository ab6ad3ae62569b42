// OpenSslBase64 - base64 (RFC 4648) by OpenSSL's codec, strictly: the 64 letters in groups of
// four and the final padding, nothing else.
//
// OpenSSL's own decoder is lenient (it skips spaces and line ends and stops at a "-"); the text
// is checked to be plain base64 before it is handed over, so a response means one thing only.
#pragma once

#include <string>
#include <string_view>

#include "SMTPServer/connection/Base64Decoder.h"

namespace smtp::os {

class OpenSslBase64 final : public Base64Decoder {
 public:
  bool Decode(std::string_view text, SecretText& decoded) const override;
  // The base64 of bytes, padded: for clients in tests and for tools.
  static std::string Encode(std::string_view bytes);
  // The one every platform shares; it keeps no state.
  static const OpenSslBase64& Instance();
};

}  // namespace smtp::os

// OpenSslBase64 - the check for plain base64, then OpenSSL's block codec.
#include "os/OpenSslBase64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace smtp::os {

namespace {

bool Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The number of "=" that end text, when text is plain base64 in whole groups; -1 otherwise.
int Padding(std::string_view text) {
  if (text.size() % 4 != 0) return -1;
  const size_t letters = text.find_last_not_of('=') + 1;  // 0 when text is all "=" (or empty)
  const size_t padding = text.size() - letters;
  if (padding > 2 || (padding > 0 && letters == 0)) return -1;
  if (!std::all_of(text.begin(), text.begin() + letters, Letter)) return -1;
  return static_cast<int>(padding);
}

}  // namespace

bool OpenSslBase64::Decode(std::string_view text, SecretText& decoded) const {
  decoded.Clear();
  const int padding = Padding(text);
  if (padding < 0) return false;
  if (text.empty()) return true;
  // EVP_DecodeBlock writes three bytes a group, the padding's too.
  char* room = decoded.Room(text.size() / 4 * 3);
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(room),
                                      reinterpret_cast<const unsigned char*>(text.data()),
                                      static_cast<int>(text.size()));
  if (written < padding || static_cast<size_t>(written) != decoded.Size()) {
    decoded.Clear();
    return false;
  }
  decoded.Resize(static_cast<size_t>(written - padding));
  return true;
}

std::string OpenSslBase64::Encode(std::string_view bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

const OpenSslBase64& OpenSslBase64::Instance() {
  static const OpenSslBase64 codec;
  return codec;
}

}  // namespace smtp::os

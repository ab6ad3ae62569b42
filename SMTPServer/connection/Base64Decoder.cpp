// Base64Decoder - the default platform has none.
#include "SMTPServer/connection/Base64Decoder.h"

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp {

const Base64Decoder& Platform::Base64() {
  throw SMTPError(ErrorNumber::InvalidArgument,
                  "AUTH: this platform decodes no base64, so no login could be read");
}

}  // namespace smtp

// TlsCredentials - the platform's default: a platform without TLS refuses to load any.
#include "SMTPServer/connection/TlsCredentials.h"

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp {

std::shared_ptr<const TlsCredentials> Platform::LoadTlsCredentials(const TlsSettings& settings) {
  const std::string first = settings.CertificateChainFile.empty() ? settings.ChainDirectory
                                                                  : settings.CertificateChainFile;
  throw SMTPError(
      ErrorNumber::InvalidArgument,
      "TLS certificate " + first + ": this platform has no TLS; a certificate cannot be used");
}

}  // namespace smtp

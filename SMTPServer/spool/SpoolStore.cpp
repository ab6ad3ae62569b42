// SpoolStore - placeholder until the spool file store is built.
#include "SMTPServer/spool/SpoolStore.h"

#include "SMTPServer/control/SMTPError.h"

namespace smtp {

std::string SpoolStore::GetNewMailFileName() {
  throw SMTPError(ErrorNumber::FileError, "the spool file store is not built yet");
}

std::string SpoolStore::SaveMailFile(const std::string&, const std::string&, const std::string&) {
  throw SMTPError(ErrorNumber::FileError, "the spool file store is not built yet");
}

void SpoolStore::RaiseNewMailFile(const std::string& path) {
  std::string FileName = path;
  events_.NewMailFile(FileName);
}

}  // namespace smtp

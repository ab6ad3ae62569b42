// MetricsEvents - the program's event sink, with the messages it is handed counted on the way:
// one per recipient's copy, as the component hands them on (a spool file each when stored, else
// NewMailData each).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "SMTPServer/types/SMTPServerEvents.h"
#include "host/Metrics.h"

namespace smtp::host {

class MetricsEvents final : public SMTPServerEvents {
 public:
  MetricsEvents(SMTPServerEvents& inner, Metrics& metrics) : inner_(inner), metrics_(metrics) {}

  void NewMailFile(std::string& FileName) override {
    // Before the host may move or remove it; a file gone already counts no bytes.
    std::error_code error;
    const auto size = std::filesystem::file_size(FileName, error);
    metrics_.MessageAccepted(error ? 0 : static_cast<size_t>(size));
    inner_.NewMailFile(FileName);
  }
  void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) override {
    metrics_.MessageAccepted(MsgBody.size());
    inner_.NewMailData(MsgFrom, MsgTo, MsgBody);
  }
  void Startup() override { inner_.Startup(); }
  void Shutdown() override { inner_.Shutdown(); }
  void Connections(int16_t& Sessions) override { inner_.Connections(Sessions); }

 private:
  SMTPServerEvents& inner_;
  Metrics& metrics_;
};

}  // namespace smtp::host

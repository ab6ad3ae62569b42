// TlsReloader - the certificate reload of SIGHUP, off the workers' loops: every chain and key file
// is read and checked on a thread of its own, one reload at a time (a request during one makes
// one more after it), and the workers take the result. A failure is reported and every certificate
// stays as it was. Only regular files are read (see os/RegularFile.h), so a load always ends.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "SMTPServer/connection/TlsCredentials.h"
#include "SMTPServer/types/TlsSettings.h"

namespace smtp::host {

class TlsReloader {
 public:
  using Install = std::function<void(std::shared_ptr<const TlsCredentials>)>;
  using Report = std::function<void(const std::string& why)>;

  // install and report are called on the reloader's thread.
  TlsReloader(TlsSettings settings, Install install, Report report);
  ~TlsReloader();
  TlsReloader(const TlsReloader&) = delete;
  TlsReloader& operator=(const TlsReloader&) = delete;

  // Thread-safe.
  void Request();

 private:
  void Run();

  const TlsSettings settings_;
  Install install_;
  Report report_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
  bool ending_ = false;
  std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace smtp::host

// TlsReloader - requests served one after another on the reloader's thread.
#include "host/TlsReloader.h"

#include <exception>
#include <utility>

#include "SMTPServer/types/SMTPError.h"
#include "os/OpenSslCredentials.h"

namespace smtp::host {

TlsReloader::TlsReloader(TlsSettings settings, Install install, Report report)
    : settings_(std::move(settings)),
      install_(std::move(install)),
      report_(std::move(report)),
      thread_([this] { Run(); }) {}

TlsReloader::~TlsReloader() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
    changed_.notify_all();
  }
  thread_.join();
}

void TlsReloader::Request() {
  std::lock_guard lock(mutex_);
  requested_ = true;
  changed_.notify_all();
}

void TlsReloader::Run() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return requested_ || ending_; });
      if (ending_) return;
      requested_ = false;
    }
    std::shared_ptr<const TlsCredentials> credentials;
    try {
      credentials = os::OpenSslCredentials::Load(settings_);
    } catch (...) {
      report_(DescribeError(std::current_exception()));
      continue;
    }
    install_(std::move(credentials));
  }
}

}  // namespace smtp::host

// PreloadedTls - a platform that hands the component credentials loaded elsewhere. The program's
// certificate reload reads and checks the files on a thread of its own (a slow or blocking file
// must not stall a worker's sessions), then has each worker's component take the result through
// the one load it asks its platform for. Every other call passes on.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "SMTPServer/connection/ForwardingPlatform.h"

namespace smtp::host {

class PreloadedTls final : public ForwardingPlatform {
 public:
  using ForwardingPlatform::ForwardingPlatform;

  // The next load returns credentials instead of reading the files.
  void Offer(std::shared_ptr<const TlsCredentials> credentials) {
    offered_ = std::move(credentials);
  }
  // Takes back an offer that no load took.
  void Withdraw() { offered_.reset(); }

  std::shared_ptr<const TlsCredentials> LoadTlsCredentials(const TlsSettings& settings) override {
    if (offered_) return std::exchange(offered_, nullptr);
    return ForwardingPlatform::LoadTlsCredentials(settings);
  }

 private:
  std::shared_ptr<const TlsCredentials> offered_;
};

}  // namespace smtp::host

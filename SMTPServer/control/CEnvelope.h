// CEnvelope - a message's envelope as the C interface shows it: texts pointing into the
// component's, valid while both live.
#pragma once

#include <string_view>
#include <vector>

#include "SMTPServer/control/SMTPServerC.h"
#include "SMTPServer/types/MessageEvents.h"

namespace smtp::capi {

inline smtpserver_text TextOf(std::string_view t) {
  return smtpserver_text{t.data(), t.size()};
}

// The parameters and recipients as C arrays, kept beside the view that points into them.
struct CLists {
  std::vector<smtpserver_parameter> parameters;
  std::vector<smtpserver_recipient> recipients;
  CLists(const std::vector<EnvelopeParameter>& p, const std::vector<EnvelopeRecipient>& r);
};

class CEnvelope {
 public:
  explicit CEnvelope(const Envelope& e);
  CEnvelope(const CEnvelope&) = delete;
  CEnvelope& operator=(const CEnvelope&) = delete;
  const smtpserver_envelope* get() const { return &envelope_; }

 private:
  CLists lists_;
  smtpserver_envelope envelope_;
};

}  // namespace smtp::capi

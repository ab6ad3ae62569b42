// CEnvelope - a message's envelope as the C interface shows it.
#include "SMTPServer/control/CEnvelope.h"

#include <chrono>

namespace smtp::capi {

CLists::CLists(const std::vector<EnvelopeParameter>& p, const std::vector<EnvelopeRecipient>& r) {
  parameters.reserve(p.size());
  for (const auto& each : p) parameters.push_back({TextOf(each.Keyword), TextOf(each.Value)});
  recipients.reserve(r.size());
  for (const auto& each : r) recipients.push_back({TextOf(each.Argument), TextOf(each.Path)});
}

CEnvelope::CEnvelope(const Envelope& e)
    : lists_(e.Parameters, e.Recipients),
      envelope_{
          e.Session,
          TextOf(e.ClientAddress),
          e.ClientPort,
          TextOf(e.ServerAddress),
          e.ServerPort,
          TextOf(e.Greeting),
          e.Extended ? 1 : 0,
          TextOf(e.Sender),
          TextOf(e.SenderPath),
          lists_.parameters.data(),
          lists_.parameters.size(),
          lists_.recipients.data(),
          lists_.recipients.size(),
          std::chrono::duration_cast<std::chrono::milliseconds>(e.Received.time_since_epoch())
              .count(),
          TextOf(e.Body),
          TextOf(e.User),
          TextOf(e.TlsProtocol),
          TextOf(e.TlsCipher),
          TextOf(e.TlsClientSubject),
          e.TlsClientVerified ? 1 : 0,
      } {}

}  // namespace smtp::capi

#include "host/Metrics.h"

#include <prometheus/text_serializer.h>

namespace smtp::host {

namespace {

prometheus::Gauge& OneGauge(prometheus::Registry& registry, const std::string& name,
                            const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Counter& OneCounter(prometheus::Registry& registry, const std::string& name,
                                const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

}  // namespace

const char* OutcomeName(SessionEnd how) {
  switch (how) {
    case SessionEnd::Quit:
      return "quit";
    case SessionEnd::TimedOut:
      return "timeout";
    case SessionEnd::HungUp:
      return "hangup";
    case SessionEnd::Refused:
      return "refused";
    case SessionEnd::ServerClosing:
      return "server_closing";
  }
  return "unknown";
}

Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      open_(OneGauge(*registry_, "smtpserver_sessions_open", "Sessions open now")),
      sessions_(prometheus::BuildCounter()
                    .Name("smtpserver_sessions_total")
                    .Help("Sessions ended, by how they ended")
                    .Register(*registry_)),
      refused_(prometheus::BuildCounter()
                   .Name("smtpserver_refusals_total")
                   .Help("Replies of refusal given by the program's stages, by stage and code")
                   .Register(*registry_)),
      messages_(OneCounter(*registry_, "smtpserver_messages_accepted_total",
                           "Messages accepted, one per recipient's copy handed on")),
      bytes_(OneCounter(*registry_, "smtpserver_message_bytes_accepted_total",
                        "Bytes of the messages accepted")),
      // No delivery queue yet: messages are handed on as they are accepted.
      queue_(OneGauge(*registry_, "smtpserver_delivery_queue_depth",
                      "Messages waiting for delivery (none are queued yet)")) {
  queue_.Set(0);
}

void Metrics::SessionOpened() {
  open_.Increment();
}

void Metrics::SessionClosed(SessionEnd how) {
  open_.Decrement();
  sessions_.Add({{"outcome", OutcomeName(how)}}).Increment();
}

void Metrics::Refused(const std::string& stage, int code) {
  refused_.Add({{"stage", stage}, {"code", std::to_string(code)}}).Increment();
}

void Metrics::MessageAccepted(size_t bytes) {
  messages_.Increment();
  bytes_.Increment(static_cast<double>(bytes));
}

std::string Metrics::Text() const {
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace smtp::host

// Metrics - the program's counters, summed over its workers, in the Prometheus text format.
//
// Every worker counts into the one instance (the counters are atomic), so the figures served
// are the program's whatever --workers says.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>

#include "SMTPServer/types/SessionEnd.h"

namespace smtp::host {

class Metrics {
 public:
  Metrics();

  void SessionOpened();
  void SessionClosed(SessionEnd how);
  // A stage's refusal: "connect", "helo", "mail", "rcpt", "data" or "eom", with its code.
  void Refused(const std::string& stage, int code);
  void MessageAccepted(size_t bytes);

  // Every metric in the text format, as a scrape reads it.
  std::string Text() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Gauge& open_;
  prometheus::Family<prometheus::Counter>& sessions_;
  prometheus::Family<prometheus::Counter>& refused_;
  prometheus::Counter& messages_;
  prometheus::Counter& bytes_;
  prometheus::Gauge& queue_;
};

// The label value of a session's end.
const char* OutcomeName(SessionEnd how);

}  // namespace smtp::host

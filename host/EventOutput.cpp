// EventOutput - standard error under one lock, and the counts of started and stopped workers.
#include "host/EventOutput.h"

namespace smtp::host {

// Sends standard output through the LineWriter, while one mutex guards standard error and the
// workers' counts and sums.
EventOutput::EventOutput(std::ostream& out, std::ostream& errors, int workers,
                         std::chrono::milliseconds stallBound)
    : errors_(errors), workers_(workers), writer_(out, stallBound) {}

bool EventOutput::Written(LineWriter::Line line, OutputWait* wait) {
  if (wait) return writer_.Write(std::move(line), *wait);
  // Needed for this one call alone, since Write is done with the line when it returns.
  SleepingWait sleeping;
  return writer_.Write(std::move(line), sleeping);
}

void EventOutput::Error(const std::string& text) {
  std::lock_guard lock(mutex_);
  errors_ << text << std::endl;
}

bool EventOutput::Started() {
  std::lock_guard lock(mutex_);
  return ++started_ == workers_;
}

std::optional<EventOutput::Delivered> EventOutput::Stopped(const Delivered& own) {
  std::lock_guard lock(mutex_);
  total_.messages += own.messages;
  total_.bytes += own.bytes;
  total_.files += own.files;
  // Adding and counting under the same lock means the last worker's total holds what every other
  // one added.
  if (++stopped_ != workers_) return std::nullopt;
  return total_;
}

}  // namespace smtp::host

// EventOutput - whole lines under one lock, and the counts of started and stopped workers.
#include "host/EventOutput.h"

#include <cerrno>
#include <cstring>

namespace smtp::host {

EventOutput::EventOutput(std::ostream& out, std::ostream& errors, int workers)
    : out_(out), errors_(errors), workers_(workers) {}

bool EventOutput::Line(const std::string& text) {
  std::unique_lock lock(mutex_);
  if (failed_) return false;
  // Cleared so that Check reads only an error of this write, not one left over from earlier on
  // this thread.
  errno = 0;
  out_ << text << std::endl;
  if (Check()) return true;
  // Unlocked first: the mutex is not recursive, so a callback that asks Failed or FailureReason
  // would deadlock under it. failed_ stays set, so no later line gets this far.
  lock.unlock();
  if (whenFailed_) whenFailed_();
  return false;
}

bool EventOutput::Line(const std::function<void(std::ostream&)>& write) {
  std::unique_lock lock(mutex_);
  if (failed_) return false;
  errno = 0;
  write(out_);
  out_ << std::endl;
  if (Check()) return true;
  lock.unlock();
  if (whenFailed_) whenFailed_();
  return false;
}

bool EventOutput::Check() {
  if (out_.good()) return true;
  failed_ = true;
  // errno still 0 means that no error was recorded, so a fixed text stands in.
  reason_ = errno ? std::strerror(errno) : "the stream refused the line";
  return false;
}

bool EventOutput::Failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::string EventOutput::FailureReason() {
  std::lock_guard lock(mutex_);
  return reason_;
}

void EventOutput::Error(const std::string& text) {
  std::lock_guard lock(mutex_);
  errors_ << text << std::endl;
}

bool EventOutput::Started() {
  std::lock_guard lock(mutex_);
  // With three workers the calls return false, false, true: the count and the test share one lock,
  // so two callers cannot both be last.
  return ++started_ == workers_;
}

std::optional<EventOutput::Delivered> EventOutput::Stopped(const Delivered& own) {
  std::lock_guard lock(mutex_);
  total_.messages += own.messages;
  total_.bytes += own.bytes;
  total_.files += own.files;
  if (++stopped_ != workers_) return std::nullopt;
  return total_;
}

}  // namespace smtp::host

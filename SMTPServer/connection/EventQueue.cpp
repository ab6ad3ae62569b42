// EventQueue - posting, stale-event dropping and re-entrant dispatch.
#include "SMTPServer/connection/EventQueue.h"

namespace smtp {

// Runs queued handlers in posting order. Each event gets a rising sequence number and, if tied to
// a control, that control's generation; RunFront compares the two generations just before running
// and drops stale events uncounted. The three dispatch calls differ only in when they stop.
void EventQueue::Post(const EventSource& source, std::function<void()> handler) {
  auto stamp = source.CurrentStamp();
  events_.push_back(
      {nextSequence_++, std::move(stamp.generation), stamp.value, std::move(handler)});
}

void EventQueue::Post(std::function<void()> handler) {
  events_.push_back({nextSequence_++, nullptr, 0, std::move(handler)});
}

void EventQueue::PostKept(std::function<void()>& handler) {
  events_.emplace_back(nextSequence_, nullptr, 0, std::move(handler));
  ++nextSequence_;
}

bool EventQueue::RunFront() {
  // Taken off the queue before it runs, because the handler may post or dispatch again and change
  // the deque.
  Event event = std::move(events_.front());
  events_.pop_front();
  if (event.generation && *event.generation != event.stamp) return false;  // stale
  try {
    event.handler();
  } catch (...) {
    if (!onError_) throw;
    onError_(std::current_exception());
  }
  return true;
}

size_t EventQueue::DispatchWaiting() {
  // Events posted from here on get higher numbers and stay queued.
  if (events_.empty()) return 0;
  // Only what waits now: a handler that yields again must not make this call run forever.
  const uint64_t last = nextSequence_ - 1;
  size_t ran = 0;
  while (!events_.empty() && events_.front().sequence <= last) {
    if (RunFront()) ++ran;
  }
  return ran;
}

bool EventQueue::DispatchOne() {
  while (!events_.empty()) {
    if (RunFront()) return true;
  }
  return false;
}

size_t EventQueue::DispatchAll() {
  size_t ran = 0;
  while (!events_.empty()) {
    if (RunFront()) ++ran;
  }
  return ran;
}

}  // namespace smtp

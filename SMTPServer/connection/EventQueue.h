// EventQueue - the thread's queue of control events, shared by the real and the fake platform.
//
// A control posts each event with a stamp of its current generation; bumping the generation
// (a local Close, a timer stopped or restarted, the control destroyed) drops every event it has
// already posted. DispatchWaiting is the yield: it runs the events that were waiting when it was
// called, and may be entered again from inside one of them. Single-threaded: every call is made
// on the loop's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace smtp {

// The generation counter of one control; events carry the value it had when they were posted.
class EventSource {
 public:
  EventSource() : generation_(std::make_shared<uint64_t>(0)) {}
  ~EventSource() { ++*generation_; }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // Drops every event posted so far.
  void Invalidate() { ++*generation_; }

  struct Stamp {
    std::shared_ptr<const uint64_t> generation;
    uint64_t value;
    // Whether the control has not invalidated its events since.
    bool Current() const { return *generation == value; }
  };
  // The stamp an event posted now carries.
  Stamp CurrentStamp() const { return {generation_, *generation_}; }

 private:
  std::shared_ptr<uint64_t> generation_;
};

class EventQueue {
 public:
  using ErrorHandler = std::function<void(std::exception_ptr)>;

  // A failure inside a handler goes to onError, and dispatch goes on with the next event.
  explicit EventQueue(ErrorHandler onError = {}) : onError_(std::move(onError)) {}

  // Queues handler, dropped if source is invalidated before it runs.
  void Post(const EventSource& source, std::function<void()> handler);
  void Post(std::function<void()> handler);  // not tied to a control
  // Queues each of handlers, in order, and empties the list. One that cannot be queued (no
  // memory) stays in it with those after it, untouched, for the next try, and the failure is
  // thrown: a turn put off is never lost.
  template <class Handlers>
  void PostEach(Handlers& handlers) {
    auto next = handlers.begin();
    try {
      for (; next != handlers.end(); ++next) PostKept(*next);
    } catch (...) {
      handlers.erase(handlers.begin(), next);
      throw;
    }
    handlers.clear();
  }

  // Runs the events waiting now (not those they post); returns how many ran.
  size_t DispatchWaiting();
  // Runs one event if any waits; returns whether one ran.
  bool DispatchOne();
  // Runs events until none waits, those posted meanwhile included; returns how many ran.
  size_t DispatchAll();

  // How many events wait.
  size_t Waiting() const { return events_.size(); }
  // Replaces the error callback.
  void OnError(ErrorHandler onError) { onError_ = std::move(onError); }

 private:
  struct Event {
    Event(uint64_t s, std::shared_ptr<const uint64_t> g, uint64_t v, std::function<void()>&& h)
        : sequence(s), generation(std::move(g)), stamp(v), handler(std::move(h)) {}
    uint64_t sequence;
    std::shared_ptr<const uint64_t> generation;  // null: always current
    uint64_t stamp;
    std::function<void()> handler;
  };
  // Takes handler only once its room is had: the queue's room is allocated before the event is
  // made in it.
  void PostKept(std::function<void()>& handler);
  bool RunFront();

  std::deque<Event> events_;
  uint64_t nextSequence_ = 0;
  ErrorHandler onError_;
};

}  // namespace smtp

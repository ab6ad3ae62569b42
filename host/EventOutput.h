// EventOutput - the program's standard output and standard error, shared by its workers.
//
// Each line is written and flushed whole under one lock, so that the lines of different workers'
// threads never mix. Startup and Shutdown speak for the whole program: its Startup line comes once
// every worker listens, its Shutdown line once every worker has stopped listening, with what all
// of them delivered.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

namespace smtp::host {

class EventOutput {
 public:
  // What one worker, or all of them, delivered (for --events count).
  struct Delivered {
    size_t messages = 0;
    size_t bytes = 0;
    size_t files = 0;
  };

  // workers: how many instances raise Startup and Shutdown into it.
  EventOutput(std::ostream& out, std::ostream& errors, int workers = 1);
  EventOutput(const EventOutput&) = delete;
  EventOutput& operator=(const EventOutput&) = delete;

  // From any thread: one whole line on standard output, or on standard error. Whether it went
  // out: false once standard output has failed (closed, or a full device), which it then stays.
  bool Line(const std::string& text);
  // The same for a line that write puts into the stream piece by piece, so that a long one is
  // never held whole.
  bool Line(const std::function<void(std::ostream&)>& write);
  // Whether standard output has failed, and why.
  bool Failed();
  std::string FailureReason();
  // Called once, on the thread whose line failed first.
  void WhenFailed(std::function<void()> failed) { whenFailed_ = std::move(failed); }
  void Error(const std::string& text);

  // A worker's Startup: true for the last one to start, whose line is printed.
  bool Started();
  // A worker's Shutdown with what it delivered: the sums for the last one, whose line is printed.
  std::optional<Delivered> Stopped(const Delivered& own);

 private:
  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& errors_;
  const int workers_;
  bool failed_ = false;
  std::string reason_;
  std::function<void()> whenFailed_;
  // After a line: notes a failure of the output; whether it went out.
  bool Check();
  int started_ = 0;
  int stopped_ = 0;
  Delivered total_;
};

}  // namespace smtp::host

// EventOutput - the program's standard output and standard error, shared by its workers.
//
// Standard output is written by one thread of its own (LineWriter), a whole line at a time, so
// that the lines of different workers never mix and no worker waits on a slow reader. Standard
// error is written at once, a line under one lock. Startup and Shutdown speak for the whole
// program: its Startup line comes once every worker listens, its Shutdown line once every worker
// has stopped listening, with what all of them delivered.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "host/LineWriter.h"

namespace smtp::host {

class EventOutput {
 public:
  // What one worker, or all of them, delivered (for --events count).
  struct Delivered {
    size_t messages = 0;
    size_t bytes = 0;
    size_t files = 0;
  };

  // workers: how many instances raise Startup and Shutdown into it. out is written from the
  // writer's thread; it must outlive the output, and the process when the writer is left
  // blocked on it (see LineWriter::Finish).
  EventOutput(std::ostream& out, std::ostream& errors, int workers = 1,
              std::chrono::milliseconds stallBound = LineWriter::DefaultStallBound);
  EventOutput(const EventOutput&) = delete;
  EventOutput& operator=(const EventOutput&) = delete;

  // From any thread: one whole line on standard output, queued. Whether it will go out: false
  // once standard output has failed (closed, a full device, or full: see LineWriter), which it
  // then stays.
  bool Line(std::string text) { return writer_.Queue(std::move(text)); }
  // A line that must be out before the caller goes on (a message's, before it is acknowledged),
  // or whose body the caller lends: returns once it is written (true) or given up, waiting
  // through wait (null: the thread sleeps).
  bool Written(LineWriter::Line line, OutputWait* wait);
  // Whether standard output has failed, and why.
  bool Failed() const { return writer_.Failed(); }
  std::string FailureReason() const { return writer_.FailureReason(); }
  // Called once, on the thread that found the output failed.
  void WhenFailed(std::function<void()> failed) { writer_.WhenFailed(std::move(failed)); }
  // The program ends now: no line is waited for any more (see LineWriter::Abandon).
  void Abandon() { writer_.Abandon(); }
  // Returns once what is queued has been written (see LineWriter::Drain).
  void Drain() { writer_.Drain(); }
  // Writes what is queued while standard output takes it (see LineWriter::Finish).
  void Finish() { writer_.Finish(); }
  void Error(const std::string& text);

  // A worker's Startup: true for the last one to start, whose line is printed.
  bool Started();
  // A worker's Shutdown with what it delivered: the sums for the last one, whose line is printed.
  std::optional<Delivered> Stopped(const Delivered& own);

 private:
  std::mutex mutex_;
  std::ostream& errors_;
  const int workers_;
  int started_ = 0;
  int stopped_ = 0;
  Delivered total_;
  LineWriter writer_;  // last: its thread ends before the rest goes
};

}  // namespace smtp::host

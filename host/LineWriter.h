// LineWriter - the one thread that writes the program's standard output, a line at a time.
//
// The workers' loops never write standard output themselves: a reader that reads slowly, or not
// at all, would stall every session. They hand lines over, each whole, in order. A line that
// borrows a message (a JSON body, escaped here piece by piece) is waited for by its caller, who
// lets its loop's other sessions go on meanwhile (OutputWait). An output that takes nothing for
// the stall bound, or falls behind by more than the backlog bound, is full: the lines waited for
// are given up and the output has failed, as when it is closed, and stays so.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace smtp::host {

// How a caller spends the wait for its line.
class OutputWait {
 public:
  virtual ~OutputWait() = default;
  // Thread-safe, from the writer: the line waited for is done.
  virtual void Wake() = 0;
  // Lets others go on until Wake, or for at most a tenth of a second (the caller looks again).
  virtual void Pause() = 0;
};

// The wait of a thread that has nothing else to run: it sleeps.
class SleepingWait final : public OutputWait {
 public:
  SleepingWait();
  ~SleepingWait() override;
  void Wake() override;
  void Pause() override;

 private:
  struct Signal;
  std::unique_ptr<Signal> signal_;
};

class LineWriter {
 public:
  // What a line is made of; the writer adds its end ("\n").
  struct Line {
    std::string head;
    // Written as the inside of a JSON string (see JsonString.h); borrowed until the Write that
    // was given it returns.
    std::string_view jsonBody;
    std::string tail;
  };
  static constexpr std::chrono::seconds DefaultStallBound{10};
  // Owned text queued beyond this is more than any reader falls behind by: the output is full.
  static constexpr size_t BacklogBound = 16 << 20;

  // out is written from the writer's thread alone, and must outlive it (see Finish).
  explicit LineWriter(std::ostream& out, std::chrono::milliseconds stallBound = DefaultStallBound);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // A line that owns its text, queued; false once the output has failed.
  bool Queue(std::string text);
  // Returns once the line is written (true) or given up (false: the output failed or is full, or
  // the lines were abandoned), waiting through wait; nothing of the line's body is read after.
  bool Write(Line line, OutputWait& wait);

  bool Failed() const;
  std::string FailureReason() const;
  // Called once, on the thread that found the output failed; thread-safe.
  void WhenFailed(std::function<void()> failed);
  // The program ends now: lines waited for are given up at once, the queued ones dropped.
  void Abandon();
  // Returns once what is queued now has been written, or the writer is stuck.
  void Drain();
  // Writes what is queued while the output takes it, then ends the thread. A thread left blocked
  // by a reader that does not read is left behind (the process ends with it).
  void Finish();

 private:
  struct Job;
  struct State;
  bool Await(const std::shared_ptr<Job>& job, OutputWait& wait);
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace smtp::host

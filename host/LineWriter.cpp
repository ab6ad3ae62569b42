// LineWriter - the queue, the writer's thread, the waits and what ends them.
#include "host/LineWriter.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "host/JsonString.h"

namespace smtp::host {

namespace {
using Clock = std::chrono::steady_clock;
// A wait looks again this often; the writer's pieces are at most this large.
constexpr std::chrono::milliseconds PauseLimit{100};
constexpr size_t WriteLimit = 64 * 1024;
// Once the program ends or the output has failed, a writer that stops moving for this long is
// left behind.
constexpr std::chrono::seconds FinalStallBound{1};
}  // namespace

struct SleepingWait::Signal {
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;
};

SleepingWait::SleepingWait() : signal_(std::make_unique<Signal>()) {}
SleepingWait::~SleepingWait() = default;

void SleepingWait::Wake() {
  std::lock_guard lock(signal_->mutex);
  signal_->woken = true;
  signal_->changed.notify_all();
}

void SleepingWait::Pause() {
  std::unique_lock lock(signal_->mutex);
  signal_->changed.wait_for(lock, PauseLimit, [&] { return signal_->woken; });
  signal_->woken = false;
}

// One line in the queue. Its body is read under mutex, so that a caller that gives up (under the
// same mutex) knows the writer will read no more of it.
struct LineWriter::Job {
  Line line;
  std::mutex mutex;
  OutputWait* wait = nullptr;  // null once nobody waits
  bool finished = false;
  bool written = false;
  bool cancelled = false;

  // From the writer: done, and its waiter told.
  void Finish(bool ok) {
    std::lock_guard lock(mutex);
    finished = true;
    written = ok;
    if (wait) wait->Wake();
  }
};

struct LineWriter::State {
  State(std::ostream& o, std::chrono::milliseconds bound) : out(o), stallBound(bound) {}

  std::ostream& out;
  const std::chrono::milliseconds stallBound;
  mutable std::mutex mutex;
  std::condition_variable work;  // a line queued, or the end
  std::condition_variable idle;  // a line done
  std::deque<std::shared_ptr<Job>> queue;
  size_t backlog = 0;  // bytes of the lines queued
  bool writing = false;
  bool ending = false;
  bool abandoned = false;
  bool failed = false;
  std::string reason;
  std::function<void()> whenFailed;
  std::atomic<Clock::rep> lastProgress{0};

  void Progressed() { lastProgress = Clock::now().time_since_epoch().count(); }
  Clock::duration SinceProgress() const {
    return Clock::now().time_since_epoch() - Clock::duration(lastProgress.load());
  }
  // Under mutex: a line is being written and the output has taken nothing of it for bound.
  bool StuckFor(Clock::duration bound) const { return writing && SinceProgress() >= bound; }

  // Marks the output failed (once): the queued lines are given up and whenFailed is called.
  void Fail(std::string why) {
    std::unique_lock lock(mutex);
    if (failed) return;
    failed = true;
    reason = std::move(why);
    const auto tell = whenFailed;
    DropQueue(lock);
    if (tell) tell();
  }
  // Gives up every queued line; mutex is held and released.
  void DropQueue(std::unique_lock<std::mutex>& lock) {
    auto dropped = std::exchange(queue, {});
    backlog = 0;
    idle.notify_all();
    lock.unlock();
    for (auto& job : dropped) job->Finish(false);
  }

  // Under mutex, released while it waits: until no line is queued or being written (true), or
  // the writer is stuck (false).
  bool WaitIdle(std::unique_lock<std::mutex>& lock);

  // The writer's thread: each line in turn, until the end.
  void Run() {
    std::vector<char> piece(JsonPieceRoom);
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex);
        work.wait(lock, [&] { return !queue.empty() || ending; });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
        backlog -= job->line.head.size() + job->line.tail.size();
        writing = true;
        Progressed();
      }
      const bool ok = WriteLine(*job, piece);
      {
        std::lock_guard lock(mutex);
        writing = false;
        idle.notify_all();
      }
      job->Finish(ok);
    }
  }

  bool WriteLine(Job& job, std::vector<char>& piece) {
    const std::string_view body = job.line.jsonBody;
    if (!Put(job.line.head)) return false;
    for (size_t done = 0; done < body.size();) {
      size_t size = 0;
      {
        std::lock_guard lock(job.mutex);
        if (job.cancelled) return false;
        done += EscapeJsonPiece(body.substr(done), piece.data(), piece.size(), size);
      }
      if (!Put({piece.data(), size})) return false;
    }
    return Put(job.line.tail);
  }

  // Writes bytes in pieces of WriteLimit, so that a slow reader shows as progress.
  bool Put(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t size = std::min(bytes.size(), WriteLimit);
      errno = 0;
      out.write(bytes.data(), static_cast<std::streamsize>(size));
      out.flush();
      if (!out.good()) {
        Fail(errno ? std::strerror(errno) : "the stream refused the line");
        return false;
      }
      Progressed();
      bytes.remove_prefix(size);
    }
    return true;
  }
};

LineWriter::LineWriter(std::ostream& out, std::chrono::milliseconds stallBound)
    : state_(std::make_shared<State>(out, stallBound)) {
  thread_ = std::thread([state = state_] { state->Run(); });
}

LineWriter::~LineWriter() {
  Finish();
}

bool LineWriter::Queue(std::string text) {
  auto job = std::make_shared<Job>();
  job->line.head = std::move(text);
  job->line.head.push_back('\n');
  std::unique_lock lock(state_->mutex);
  if (state_->failed || state_->abandoned) return false;
  state_->backlog += job->line.head.size();
  if (state_->backlog > BacklogBound) {
    lock.unlock();
    state_->Fail("more than " + std::to_string(BacklogBound >> 20) +
                 " MiB of lines waited to be written: full, its reader reads too slowly");
    return false;
  }
  state_->queue.push_back(std::move(job));
  state_->work.notify_one();
  return true;
}

bool LineWriter::Write(Line line, OutputWait& wait) {
  auto job = std::make_shared<Job>();
  job->line = std::move(line);
  job->line.tail.push_back('\n');
  job->wait = &wait;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->failed || state_->abandoned) return false;
    state_->backlog += job->line.head.size() + job->line.tail.size();
    state_->queue.push_back(job);
    state_->work.notify_one();
  }
  return Await(job, wait);
}

bool LineWriter::Await(const std::shared_ptr<Job>& job, OutputWait& wait) {
  for (;;) {
    {
      std::lock_guard lock(job->mutex);
      if (job->finished) return job->written;
    }
    bool giveUp = false;
    bool stuck = false;
    {
      std::lock_guard lock(state_->mutex);
      stuck = state_->StuckFor(state_->stallBound);
      giveUp = stuck || state_->failed || state_->abandoned;
    }
    if (stuck) {
      const auto ms = state_->stallBound.count();
      state_->Fail(
          "nothing was taken for " +
          (ms % 1000 ? std::to_string(ms) + " ms" : std::to_string(ms / 1000) + " seconds") +
          ": full, its reader does not read");
    }
    if (giveUp) {
      std::lock_guard lock(job->mutex);
      if (job->finished) return job->written;
      job->cancelled = true;
      job->wait = nullptr;
      return false;
    }
    wait.Pause();
  }
}

bool LineWriter::Failed() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed;
}

std::string LineWriter::FailureReason() const {
  std::lock_guard lock(state_->mutex);
  return state_->reason;
}

void LineWriter::WhenFailed(std::function<void()> failed) {
  std::lock_guard lock(state_->mutex);
  state_->whenFailed = std::move(failed);
}

void LineWriter::Abandon() {
  std::unique_lock lock(state_->mutex);
  state_->abandoned = true;
  state_->DropQueue(lock);
}

bool LineWriter::State::WaitIdle(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (queue.empty() && !writing) return true;
    if (StuckFor(failed || abandoned ? FinalStallBound : stallBound)) return false;
    idle.wait_for(lock, PauseLimit);
  }
}

void LineWriter::Drain() {
  std::unique_lock lock(state_->mutex);
  state_->WaitIdle(lock);
}

void LineWriter::Finish() {
  if (!thread_.joinable()) return;
  bool done = false;
  {
    std::unique_lock lock(state_->mutex);
    state_->ending = true;
    state_->work.notify_one();
    done = state_->WaitIdle(lock);
  }
  // Left blocked, it holds only its state (shared with it) and the stream.
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace smtp::host

// SpoolCleanup - removes what writers that no longer run left in the spool directory: their
// temporary files, and the files a journal of theirs names (an unacknowledged message's, put in
// place in part). Never a running writer's, on this host or another that shares the directory.
//
// It runs at ServerListen and then every CleanupInterval, on the platform's background threads;
// what it removed, and what it could not, goes to the loop's error callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/connection/Timer.h"

namespace smtp {

class Platform;
class FileSystem;

// Between two cleanups of a directory being watched.
inline constexpr int32_t CleanupInterval = 10 * 60 * 1000;

struct CleanupResult {
  std::string directory;
  std::vector<std::string> removed;
  std::vector<std::string> failures;  // each says what could not be removed, and why
};

// The rules, on any thread: the files that journals of ended writers name go first, then those
// journals, then the ended writers' temporary files and locks. A journal whose files could not
// all be removed stays, for the next cleanup. Throws SMTPError when directory cannot be read.
CleanupResult RemoveLeftovers(FileSystem& files, const std::string& directory);

// Says what a cleanup did, as the text the loop's error callback hears; empty when it did nothing.
std::string DescribeCleanup(const CleanupResult& result);

class SpoolCleanup final : public TimerEvents {
 public:
  explicit SpoolCleanup(Platform& platform) : platform_(platform) {}
  SpoolCleanup(const SpoolCleanup&) = delete;
  SpoolCleanup& operator=(const SpoolCleanup&) = delete;

  // Cleans directory now, and every CleanupInterval until Stop or the next Watch.
  void Watch(const std::string& directory);
  void Stop();

  void Timer() override;

 private:
  void Start();
  void Ended(const std::shared_ptr<CleanupResult>& result, std::exception_ptr failure);

  Platform& platform_;
  std::unique_ptr<smtp::Timer> timer_;
  std::string directory_;
  bool running_ = false;  // a cleanup is under way: the timer's next one waits for the one after
  EventSource source_;    // last: destroyed first, so no cleanup reports to one being destroyed
};

}  // namespace smtp

// SpoolCleanup - the leftovers' rules and their schedule.
#include "SMTPServer/spool/SpoolCleanup.h"

#include <exception>
#include <set>
#include <utility>

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/spool/FileSystem.h"
#include "SMTPServer/spool/SpoolJournal.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp {

namespace {

// Names and failures said at most, so that thousands of leftovers make one readable report.
constexpr size_t MaxNamed = 10;

// Removes path; another cleaner that took it first is no failure.
bool TryRemove(FileSystem& files, const std::string& path, CleanupResult& result) {
  try {
    files.Remove(path);
    result.removed.push_back(path);
    return true;
  } catch (const std::exception& e) {
    if (files.Identity(path).empty()) return true;
    result.failures.push_back(e.what());
    return false;
  }
}

// Removes the files that the journals of ended writers name; returns whether all went.
bool RemoveJournaled(FileSystem& files, const std::string& directory,
                     const std::vector<Leftover>& ended, CleanupResult& result) {
  std::set<std::string> identities;
  for (const Leftover& leftover : ended) {
    if (leftover.kind != LeftoverKind::Journal) continue;
    if (auto named = journal::Identities(files.Read(leftover.path, journal::MaxSize))) {
      identities.insert(named->begin(), named->end());
    }
  }
  if (identities.empty()) return true;
  bool all = true;
  for (const std::string& path : files.List(directory)) {
    if (identities.contains(files.Identity(path))) all = TryRemove(files, path, result) && all;
  }
  return all;
}

std::string FileCount(size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

std::string Named(const std::vector<std::string>& items) {
  std::string text;
  for (size_t k = 0; k < items.size() && k < MaxNamed; ++k) {
    text += (k == 0 ? "" : ", ") + items[k];
  }
  if (items.size() > MaxNamed) text += " and " + std::to_string(items.size() - MaxNamed) + " more";
  return text;
}

}  // namespace

CleanupResult RemoveLeftovers(FileSystem& files, const std::string& directory) {
  CleanupResult result{.directory = directory, .removed = {}, .failures = {}};
  std::vector<Leftover> ended;
  for (Leftover& leftover : files.Leftovers(directory)) {
    if (leftover.writerEnded) ended.push_back(std::move(leftover));
  }
  if (ended.empty()) return result;
  const bool journaledGone = RemoveJournaled(files, directory, ended, result);
  for (LeftoverKind kind :
       {LeftoverKind::Journal, LeftoverKind::Temporary, LeftoverKind::WriterLock}) {
    if (kind == LeftoverKind::Journal && !journaledGone) continue;
    for (const Leftover& leftover : ended) {
      if (leftover.kind == kind) TryRemove(files, leftover.path, result);
    }
  }
  return result;
}

std::string DescribeCleanup(const CleanupResult& result) {
  const std::string where = "\"" + (result.directory.empty() ? "." : result.directory) + "\"";
  std::string text;
  if (!result.removed.empty()) {
    text = "removed " + FileCount(result.removed.size()) +
           " that writers which no longer run left in " + where + ": " + Named(result.removed);
  }
  if (!result.failures.empty()) {
    text += (text.empty() ? "" : "; ") + std::string("could not remove ") +
            FileCount(result.failures.size()) + " left in " + where + ": " + Named(result.failures);
  }
  return text;
}

void SpoolCleanup::Watch(const std::string& directory) {
  if (!timer_) timer_ = platform_.CreateTimer(*this);
  directory_ = directory;
  timer_->Interval(CleanupInterval);
  timer_->Enabled(false);
  timer_->Enabled(true);
  Start();
}

void SpoolCleanup::Stop() {
  if (timer_) timer_->Enabled(false);
}

void SpoolCleanup::Timer() {
  Start();
}

void SpoolCleanup::Start() {
  if (running_) return;
  auto result = std::make_shared<CleanupResult>();
  platform_.Background().Start(
      source_,
      [&files = platform_.Files(), directory = directory_, result] {
        *result = RemoveLeftovers(files, directory);
      },
      [this, result](std::exception_ptr failure) { Ended(result, failure); });
  running_ = true;
}

void SpoolCleanup::Ended(const std::shared_ptr<CleanupResult>& result, std::exception_ptr failure) {
  running_ = false;
  if (failure) return platform_.Loop().ReportError(failure);
  const std::string text = DescribeCleanup(*result);
  if (!text.empty()) {
    platform_.Loop().ReportError(std::make_exception_ptr(SMTPError(ErrorNumber::FileError, text)));
  }
}

}  // namespace smtp

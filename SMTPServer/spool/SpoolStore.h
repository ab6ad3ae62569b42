// SpoolStore - names, writes and announces spool files.
//
// A message is stored before it is acknowledged: a save reports the paths only once its files (one
// per recipient) are complete, flushed and under their final names, and a failed one leaves none
// of them behind. The caller sends its reply and then announces each file with RaiseNewMailFile.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/types/EventConnection.h"

namespace smtp {

class Platform;
class FileSystem;

// Names drawn for one spool file, whether found taken by the existence test or when put in
// place, before the store gives up: the spool directory is then (nearly) full of spool files.
inline constexpr int MaxNameDraws = 1000;
// Spool file numbers run from 1 to this.
inline constexpr int MaxSpoolNumber = 999999;

class SpoolStore {
 public:
  // The end of a save in the background: the stored files' paths, one per recipient in their
  // order, or why nothing was stored.
  using Saved =
      std::function<void(const std::vector<std::string>& paths, std::exception_ptr failure)>;

  // mailPath is the session table's MailPath, read at each call.
  SpoolStore(Platform& platform, const std::string& mailPath, EventConnection& events)
      : platform_(platform), mailPath_(mailPath), events_(events) {}
  // Saves still under way are abandoned: their files are removed, their done never called.
  ~SpoolStore();
  SpoolStore(const SpoolStore&) = delete;
  SpoolStore& operator=(const SpoolStore&) = delete;

  // GetNewMailFileName - MailPath + "MS" + a random number from 1 to 999999 + ".IN", free when
  // tested; throws SMTPError after MaxNameDraws taken names.
  std::string GetNewMailFileName();

  // SaveMailFile for each of Recipients: Sender CR LF Recipient CR LF Body CR LF into a new spool
  // file each, written and flushed on the platform's background threads from the one Body the
  // store keeps. The files are created before this returns (or it throws SMTPError saying what
  // failed, leaving nothing), and done comes later on this thread with their paths. The files
  // share the directory's flush; if any of them fails, none is kept. Several files are named in
  // a journal until all are in place, so that a crash meanwhile leaves none of them behind once
  // the cleanup has run (SpoolCleanup).
  void SaveMailFilesInBackground(const std::string& Sender,
                                 const std::vector<std::string>& Recipients, std::string Body,
                                 Saved done);

  // Raises NewMailFile with FileName, the store's own copy: the host's assignments to it change
  // nothing.
  void RaiseNewMailFile(std::string FileName);
  // Removes stored files that could not be acknowledged; a failure goes to the loop's error
  // callback.
  void Discard(const std::vector<std::string>& paths);

 private:
  struct Save;
  // The steps of a save, in order; each throws on failure.
  std::unique_ptr<Save> Create(const std::string& Sender,
                               const std::vector<std::string>& Recipients, std::string Body);
  static void WriteAndFlush(FileSystem& files, Save& save);
  void PutInPlace(Save& save);
  // A failed save: removes what it left, and says so.
  std::exception_ptr Abandon(Save& save, std::exception_ptr failure) noexcept;
  // The background steps: after the files' flush, and after each of the directory's.
  void FileFlushed(Save* save, std::exception_ptr failure);
  void Place(Save* save);
  void DirectoryFlushedFor(Save* save, std::exception_ptr failure);
  void AwaitDirectoryFlush(Save* save);
  void FlushDirectory(const std::string& directory);
  void DirectoryFlushed(const std::string& directory, std::exception_ptr failure);
  void Finish(Save* save, std::exception_ptr failure);

  // Draws in mailPath from drawsLeft, both shared by every draw of one save.
  std::string GetNewMailFileName(const std::string& mailPath, int& drawsLeft);
  FileSystem& Files();

  Platform& platform_;
  const std::string& mailPath_;
  EventConnection& events_;
  // Saves waiting for a flush; their background work holds them too.
  std::unordered_map<Save*, std::shared_ptr<Save>> pending_;
  // One flush of a directory covers every name put in place before it began: names placed while
  // one runs wait for the next, which then serves them all.
  struct DirectoryFlush {
    bool running = false;
    std::vector<Save*> waiting;  // placed, not yet covered by a flush that began
    std::vector<Save*> covered;  // covered by the flush running now
  };
  std::unordered_map<std::string, DirectoryFlush> directories_;
  EventSource source_;  // last: destroyed first, so no flush reports to a store being destroyed
};

}  // namespace smtp

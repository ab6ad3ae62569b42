// SpoolStore - names, writes and announces spool files.
//
// A message is stored before it is acknowledged: a save reports the paths only once its files (one
// per recipient) are complete, flushed and under their final names, and a failed one leaves none
// of them behind. The caller sends its reply and then announces each file with RaiseNewMailFile.
// A message may be written as it arrives (Open, SpoolWriter), so that no whole message is held:
// its pieces go to temporary files on the background threads, and only its end gives them names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "SMTPServer/connection/EventQueue.h"
#include "SMTPServer/types/EventConnection.h"

namespace smtp {

class Platform;
class FileSystem;
class SpoolWriter;

// Names drawn for one spool file, whether found taken by the existence test or when put in
// place, before the store gives up: the spool directory is then (nearly) full of spool files.
inline constexpr int MaxNameDraws = 1000;
// Spool file numbers run from 1 to this.
inline constexpr int MaxSpoolNumber = 999999;
// A message written as it arrives is written in pieces of at least this (the rest at its end).
inline constexpr size_t WriteSize = 32 * 1024;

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
  // The same files, written as the message arrives: created (or it throws SMTPError, leaving
  // nothing), their sender and recipient lines written, and the body to come through the writer.
  // written is called on this thread after each write in the background ends (the writer's
  // Queued() has then shrunk), unless the writer was let go.
  std::shared_ptr<SpoolWriter> Open(const std::string& Sender,
                                    const std::vector<std::string>& Recipients,
                                    std::function<void()> written);

  // Raises NewMailFile with FileName, the store's own copy: the host's assignments to it change
  // nothing.
  void RaiseNewMailFile(std::string FileName);
  // Removes stored files that could not be acknowledged; a failure goes to the loop's error
  // callback.
  void Discard(const std::vector<std::string>& paths);

 private:
  friend class SpoolWriter;
  struct Save;
  // The steps of a save, in order; each throws on failure.
  std::unique_ptr<Save> Create(const std::string& Sender,
                               const std::vector<std::string>& Recipients);
  std::shared_ptr<Save> Track(std::unique_ptr<Save> created);
  // The writer's side: a piece queued, the next write started, its end, the end of the body.
  void Queue(Save& save, std::string piece);
  void Recycle(Save& save);
  void Pump(Save& save);
  void Written(Save* save, std::exception_ptr failure);
  void Complete(Save& save, Saved done);
  void TakeBack(Save& save, std::function<void(std::string body, std::exception_ptr)> done);
  void StartFinalStep(Save& save);
  void Drop(Save* save) noexcept;
  static void WritePiece(Save& save);
  static void FlushAndClose(FileSystem& files, Save& save);
  static std::string ReadBack(FileSystem& files, Save& save);
  void PutInPlace(Save& save);
  // A failed save: removes what it left, and says so.
  std::exception_ptr Abandon(Save& save, std::exception_ptr failure) noexcept;
  // Removes a save's files; what could not be removed, as words to add to a failure.
  std::string RemoveAll(Save& save) noexcept;
  // The end of a read-back: the files removed, the body handed over.
  void GiveBack(Save& save, std::exception_ptr failure);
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
  // Expires with the store: a writer that outlives it has nothing to let go.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  EventSource source_;  // last: destroyed first, so no flush reports to a store being destroyed
};

// A message on its way into the spool as it arrives (SpoolStore::Open). Its pieces are copied
// into a queue and written to every recipient's temporary file on the background threads, one
// write at a time and in order; what is queued is what the store holds of the message. Let go
// before Finish or TakeBack, its files are removed (once a write under way has ended): nothing
// of it is left under a spool name or a temporary one. Lives on the loop's thread.
class SpoolWriter {
 public:
  SpoolWriter(SpoolStore& store, SpoolStore::Save& save)
      : store_(&store), alive_(store.alive_), save_(&save) {}
  ~SpoolWriter();
  SpoolWriter(const SpoolWriter&) = delete;
  SpoolWriter& operator=(const SpoolWriter&) = delete;

  // The next piece of the body; nothing more is written once a write has failed (Finish says so).
  void Write(std::string_view piece);
  // The same, taken rather than copied: piece is left empty (with the room of one written).
  void Take(std::string& piece);
  // Bytes queued or being written.
  size_t Queued() const;
  // Bytes of the body so far.
  uint64_t Size() const;
  // The body is complete: once written, the files are flushed, closed and named as a save's are,
  // and done hears their paths or the failure met (a failure to begin that throws instead).
  void Finish(SpoolStore::Saved done);
  // The body is wanted back instead of stored: once written, it is read back from a file, the
  // files are removed, and done hears it (or why it could not be had).
  void TakeBack(std::function<void(std::string body, std::exception_ptr failure)> done);

 private:
  SpoolStore* store_;
  std::weak_ptr<char> alive_;
  SpoolStore::Save* save_;  // null once handed over by Finish or TakeBack
};

}  // namespace smtp

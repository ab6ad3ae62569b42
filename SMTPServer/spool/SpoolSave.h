// SpoolSave - the state of one message's spool files on their way to their names, shared by the
// store's steps (SpoolStore.cpp) and its writing as the message arrives (SpoolWriter.cpp).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SMTPServer/spool/FileSystem.h"
#include "SMTPServer/spool/SpoolStore.h"

namespace smtp {

// The spool files of one message, one per recipient, on their way to their names. What the store
// holds of the message (the whole body of a save, or what waits to be written) is held here
// once, whatever the count, and every file is written from it.
struct SpoolStore::Save {
  struct Copy {
    std::unique_ptr<NewFile> file;
    std::string written;  // what to remove if a later step fails
    std::string path;
    int drawsLeft = MaxNameDraws;
  };
  std::vector<Copy> copies;
  std::string sender;
  std::vector<std::string> recipients;
  std::string mailPath;  // MailPath as the save began: every draw for this message uses it
  std::string directory;
  // With several files, the journal that names them until all are in place (see SpoolJournal).
  std::unique_ptr<NewFile> journal;
  std::string journalWritten;  // what to remove once they are, or if a later step fails
  // What the directory flush under way makes durable: the journal's name, the files' names, or
  // the journal's removal; the 250 may go out after the last.
  enum class Stage { JournalNamed, InPlace, JournalRemoved } stage = Stage::InPlace;
  Saved done;

  // Written as it arrives: what waits on the loop's side, the piece the background writes, and
  // how far the writing is. One write at a time, so the pieces reach the files in order.
  std::vector<std::string> queued;
  std::vector<std::string> writing;
  size_t queuedBytes = 0;
  size_t writingBytes = 0;
  std::string spare;    // a written piece's room, for the next piece taken
  bool headed = false;  // the files' first lines are written (the background's own)
  bool inFlight = false;
  bool dropped = false;  // let go during a write: removed once it ends
  std::exception_ptr writeFailure;
  uint64_t bodySize = 0;
  // What the end of data asked for, once the writes are done.
  enum class End { None, Store, TakeBack } end = End::None;
  std::function<void(std::string, std::exception_ptr)> takenBack;
  std::string readBack;
  std::function<void()> written;

  std::vector<std::string> Paths() const {
    std::vector<std::string> paths;
    paths.reserve(copies.size());
    for (const Copy& copy : copies) paths.push_back(copy.path);
    return paths;
  }
};

}  // namespace smtp

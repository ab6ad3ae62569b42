// SpoolStore - spool file names, the safe write of a spool file, and its announcement.
//
// A spool file is written under a temporary name and only then given its spool name, never over
// another file: a host scanning the directory never sees it half-written, and two writers into
// one directory cannot destroy each other's messages.
#include "SMTPServer/spool/SpoolStore.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/spool/FileSystem.h"
#include "SMTPServer/spool/SpoolJournal.h"
#include "SMTPServer/spool/SpoolSave.h"
#include "SMTPServer/types/SMTPError.h"

namespace smtp {

namespace {

// Removes what a failed save left behind; says why it could not, if it could not.
std::string Remove(FileSystem& files, const std::string& path) noexcept {
  if (path.empty()) return {};
  try {
    files.Remove(path);
    return {};
  } catch (const std::exception& e) {
    try {
      return "; and what it left could not be removed: " + std::string(e.what());
    } catch (...) {
      return {};
    }
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string SpoolStore::GetNewMailFileName() {
  int drawsLeft = MaxNameDraws;
  return GetNewMailFileName(mailPath_, drawsLeft);
}

std::string SpoolStore::GetNewMailFileName(const std::string& mailPath, int& drawsLeft) {
  // 1. Re-seed once per call, not once per draw.
  const std::function<double()> random = platform_.RandomNumbers();
  while (drawsLeft > 0) {
    --drawsLeft;
    // 2, 3. Draw N from 1 to MaxSpoolNumber and form the path; no separator goes between
    // MailPath and the name.
    const int number = std::min(static_cast<int>(MaxSpoolNumber * random()) + 1, MaxSpoolNumber);
    std::string path = mailPath + "MS" + std::to_string(number) + ".IN";
    // 4. Draw again while the name is taken.
    if (!Files().Exists(path)) return path;
  }
  throw SMTPError(ErrorNumber::FileError,
                  "no free spool file name \"" + mailPath + "MS<n>.IN\" found in " +
                      std::to_string(MaxNameDraws) + " draws: the spool directory is full");
}

SpoolStore::~SpoolStore() {
  source_.Invalidate();
  // Not acknowledged, so not kept: the client still has the message and will send it again.
  for (auto& [raw, save] : pending_) {
    for (auto& copy : save->copies) Remove(Files(), copy.written);
    Remove(Files(), save->journalWritten);
  }
}

std::shared_ptr<SpoolStore::Save> SpoolStore::Track(std::unique_ptr<Save> created) {
  Save* raw = created.get();
  std::shared_ptr<Save> save;
  try {
    save = std::move(created);  // on failure created keeps it, for Abandon
    pending_.emplace(raw, save);
    return save;
  } catch (...) {
    std::rethrow_exception(Abandon(*raw, std::current_exception()));
  }
}

void SpoolStore::SaveMailFilesInBackground(const std::string& Sender,
                                           const std::vector<std::string>& Recipients,
                                           std::string Body, Saved done) {
  std::shared_ptr<Save> save = Track(Create(Sender, Recipients));
  try {
    // The whole body is the one piece: written from where it is, not copied.
    save->bodySize = save->writingBytes = Body.size();
    save->writing.push_back(std::move(Body));
  } catch (...) {
    pending_.erase(save.get());
    std::rethrow_exception(Abandon(*save, std::current_exception()));
  }
  Complete(*save, std::move(done));
}

std::unique_ptr<SpoolStore::Save> SpoolStore::Create(const std::string& Sender,
                                                     const std::vector<std::string>& Recipients) {
  auto save = std::make_unique<Save>();
  save->copies.resize(Recipients.size());
  try {
    save->sender = Sender;
    save->recipients = Recipients;
    save->mailPath = mailPath_;
    for (Save::Copy& copy : save->copies) {
      // 1. The path.
      copy.path = GetNewMailFileName(save->mailPath, copy.drawsLeft);
      save->directory = DirectoryOf(copy.path);
      // 2. A new file beside it, under a temporary name.
      copy.file = Files().CreateTemporary(save->directory);
      copy.written = copy.file->Path();
    }
    if (save->copies.size() > 1) {
      // One rename is atomic; several are not: a journal names the files until all are in place.
      save->journal = Files().CreateJournal(save->directory);
      save->journalWritten = save->journal->Path();
    }
  } catch (...) {
    std::rethrow_exception(Abandon(*save, std::current_exception()));
  }
  return save;
}

void SpoolStore::PutInPlace(Save& save) {
  // 4. The spool names; another writer may have taken one since it was tested (or a file of the
  // same message drew it too): draw again, never replace.
  for (Save::Copy& copy : save.copies) {
    while (Files().Place(copy.written, copy.path) == Placed::NameTaken) {
      copy.path = GetNewMailFileName(save.mailPath, copy.drawsLeft);
    }
    copy.written = copy.path;
  }
}

std::string SpoolStore::RemoveAll(Save& save) noexcept {
  std::string left;
  for (Save::Copy& copy : save.copies) {
    // A file created but not yet noted down (no memory to copy its path) goes by its own path.
    if (copy.written.empty() && copy.file) Remove(Files(), copy.file->Path());
    copy.file.reset();
    std::string why = Remove(Files(), copy.written);
    if (left.empty()) left = std::move(why);  // the first says enough
    copy.written.clear();
  }
  // Last, and only once the files are gone: until then the journal names what a cleanup must
  // remove after this writer ends.
  if (left.empty()) {
    if (save.journalWritten.empty() && save.journal) Remove(Files(), save.journal->Path());
    left = Remove(Files(), save.journalWritten);
  }
  save.journal.reset();
  save.journalWritten.clear();
  return left;
}

std::exception_ptr SpoolStore::Abandon(Save& save, std::exception_ptr failure) noexcept {
  const std::string left = RemoveAll(save);
  try {
    std::rethrow_exception(failure);
  } catch (const SMTPError& e) {
    try {
      return std::make_exception_ptr(SMTPError(
          e.Number(), "the message was not stored: " + std::string(e.Description()) + left));
    } catch (...) {
      return failure;  // no memory to say more
    }
  } catch (...) {
    return std::current_exception();
  }
}

void SpoolStore::FileFlushed(Save* raw, std::exception_ptr failure) {
  if (!pending_.contains(raw)) return;
  if (failure) return Finish(raw, failure);
  if (raw->journal) {
    // The journal's name on stable storage before any file's.
    raw->stage = Save::Stage::JournalNamed;
    return AwaitDirectoryFlush(raw);
  }
  Place(raw);
}

void SpoolStore::Place(Save* raw) {
  try {
    PutInPlace(*raw);
  } catch (...) {
    return Finish(raw, std::current_exception());
  }
  // 4 (end). The names on stable storage too.
  raw->stage = Save::Stage::InPlace;
  AwaitDirectoryFlush(raw);
}

void SpoolStore::DirectoryFlushedFor(Save* raw, std::exception_ptr failure) {
  if (!pending_.contains(raw)) return;
  if (failure) return Finish(raw, failure);
  switch (raw->stage) {
    case Save::Stage::JournalNamed:
      return Place(raw);
    case Save::Stage::InPlace:
      if (!raw->journal) return Finish(raw, nullptr);
      // All in place: the journal goes, and its going is on stable storage before the 250, or a
      // cleanup after a crash would take an acknowledged message.
      try {
        Files().Remove(raw->journalWritten);
      } catch (...) {
        return Finish(raw, std::current_exception());
      }
      raw->journalWritten.clear();
      raw->journal.reset();
      raw->stage = Save::Stage::JournalRemoved;
      return AwaitDirectoryFlush(raw);
    case Save::Stage::JournalRemoved:
      return Finish(raw, nullptr);
  }
}

void SpoolStore::AwaitDirectoryFlush(Save* raw) {
  try {
    directories_[raw->directory].waiting.push_back(raw);
  } catch (...) {
    return Finish(raw, std::current_exception());
  }
  FlushDirectory(raw->directory);
}

void SpoolStore::FlushDirectory(const std::string& directory) {
  DirectoryFlush& flush = directories_[directory];
  if (flush.running || flush.waiting.empty()) return;
  flush.running = true;
  flush.covered = std::exchange(flush.waiting, {});
  try {
    platform_.Background().Start(
        source_, [&files = Files(), directory] { files.FlushDirectory(directory); },
        [this, directory](std::exception_ptr failure) { DirectoryFlushed(directory, failure); });
  } catch (...) {
    // Not flushed, so not stored: each waiting session hears so rather than waiting forever.
    DirectoryFlushed(directory, std::current_exception());
  }
}

void SpoolStore::DirectoryFlushed(const std::string& directory, std::exception_ptr failure) {
  auto it = directories_.find(directory);
  if (it == directories_.end()) return;
  std::vector<Save*> covered = std::exchange(it->second.covered, {});
  it->second.running = false;
  if (it->second.waiting.empty()) {
    directories_.erase(it);
  } else {
    FlushDirectory(directory);
  }
  for (Save* raw : covered) DirectoryFlushedFor(raw, failure);
}

void SpoolStore::Finish(Save* raw, std::exception_ptr failure) {
  auto it = pending_.find(raw);
  if (it == pending_.end()) return;
  std::shared_ptr<Save> save = std::move(it->second);
  pending_.erase(it);
  if (save->end == Save::End::TakeBack) return GiveBack(*save, failure);
  std::vector<std::string> paths;
  if (!failure) {
    try {
      paths = save->Paths();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) failure = Abandon(*save, failure);
  // done may start the next save of the session: the store is consistent before it runs. Its
  // failure must not keep the other saves of a directory flush from hearing theirs.
  try {
    save->done(paths, failure);
  } catch (...) {
    platform_.Loop().ReportError(std::current_exception());
  }
}

void SpoolStore::RaiseNewMailFile(std::string FileName) {
  events_.NewMailFile(FileName);
}

void SpoolStore::Discard(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    try {
      Files().Remove(path);
    } catch (...) {
      platform_.Loop().ReportError(std::current_exception());
    }
  }
}

FileSystem& SpoolStore::Files() {
  return platform_.Files();
}

}  // namespace smtp

// FakeFileSystem - an in-memory file system for tests: it writes down every operation in order,
// and fails any of them, or lets another writer take a name, when the test says so.
//
// Log lines: "create <path>", "write <path> <bytes>", "flush <path>", "close <path>",
// "place <from> -> <to>", "taken <from> -> <to>", "remove <path>", "flush-directory <dir>".
//
// Its own writer is OwnWriter, its temporary files ".spool-<n>.tmp" and its journals
// ".spool-<n>.journal"; a test puts other writers' files with PutOfWriter and ends writers, its
// own included (as a kill would), with EndWriter.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "SMTPServer/spool/FileSystem.h"

namespace smtp::testkit {

enum class FileOp { Exists, Create, Write, Flush, Close, Place, Remove, FlushDirectory };

class FakeFileSystem final : public FileSystem {
 public:
  // What another writer puts at a name it takes.
  static constexpr std::string_view OtherWriter = "another writer's file\r\n";

  bool Exists(const std::string& path) override;
  std::unique_ptr<NewFile> CreateTemporary(const std::string& directory) override;
  Placed Place(const std::string& from, const std::string& to) override;
  void Remove(const std::string& path) override;
  void FlushDirectory(const std::string& directory) override;
  std::unique_ptr<NewFile> CreateJournal(const std::string& directory) override;
  std::vector<Leftover> Leftovers(const std::string& directory) override;
  std::vector<std::string> List(const std::string& directory) override;
  std::string Identity(const std::string& path) override;
  std::string Read(const std::string& path, size_t limit) override;

  static constexpr std::string_view OwnWriter = "self";
  // A file of writer's (a temporary file, a journal or a lock, by its name's ending), as Put.
  void PutOfWriter(const std::string& path, std::string contents, const std::string& writer);
  // The writer no longer runs.
  void EndWriter(const std::string& writer) { ended_.insert(writer); }
  // Called with each log line as it is written: a test may copy the file system there, as a
  // crash would leave it.
  std::function<void(const std::string& line)> onRecord;

  // Every later op of that kind but the first `after` fails, reason saying why (as the OS would,
  // e.g. "No space left on device"), until Heal.
  void Fail(FileOp op, std::string reason, int after = 0) {
    failures_[op] = {std::move(reason), after};
  }
  // Ops of that kind succeed again.
  void Heal(FileOp op) { failures_.erase(op); }
  // The next count existence tests find a file of another writer at the path they test. With
  // keepFiles false the other writer's files are gone again at once (as if a host took them),
  // so a later draw of the same name finds it free.
  void OccupyOnExists(int count, bool keepFiles = true) {
    occupyOnExists_ = count;
    keepOccupied_ = keepFiles;
  }
  // The next count places find that another writer took the name after it was tested (keepFiles
  // as above).
  void OccupyOnPlace(int count, bool keepFiles = true) {
    occupyOnPlace_ = count;
    keepPlaceOccupied_ = keepFiles;
  }

  // A file, as if written earlier by someone else; its data and name are on stable storage.
  void Put(const std::string& path, std::string contents);
  // The file's data; nullopt when no file is there.
  std::optional<std::string> Contents(const std::string& path) const;
  // Every file's path, in order.
  std::vector<std::string> Paths() const;
  // The file's data and its name are both on stable storage.
  bool Durable(const std::string& path) const;
  // The operations since the last TakeLog.
  const std::vector<std::string>& Log() const { return log_; }
  // Takes the operations logged so far, leaving the log empty.
  std::vector<std::string> TakeLog();

  // Used by the fake's open files.
  // An operation makes its log line (and room for it) before it changes anything, so that a
  // failed call, out of memory too, changes nothing, as on a real system; Record then cannot fail.
  std::string Entry(std::string line) {
    if (log_.size() == log_.capacity()) log_.reserve(2 * log_.size() + 16);
    return line;
  }
  void Record(std::string line) {
    log_.push_back(std::move(line));
    if (onRecord) onRecord(log_.back());
  }
  // Throws the failure set for op, if any (and its passes are used up); what() says what failed,
  // made only then: an operation that is not failing allocates no message.
  template <class What>
  void Check(FileOp op, What what) {
    auto it = failures_.find(op);
    if (it == failures_.end()) return;
    if (it->second.passesLeft > 0) {
      --it->second.passesLeft;
      return;
    }
    Fail(what(), it->second.reason);
  }
  [[noreturn]] static void Fail(const std::string& what, const std::string& why);
  void Append(const std::string& path, std::string_view data);
  void MarkFlushed(const std::string& path) { files_.at(path).flushed = true; }

 private:
  struct File {
    std::string contents;
    bool flushed = false;  // no write since the last flush
    uint64_t identity = 0;
  };
  File& NewEntry(const std::string& path, std::string contents, bool flushed);
  std::unique_ptr<NewFile> Create(const std::string& directory, const char* suffix);
  void Changed(const std::string& path) { unflushedDirectories_.insert(DirectoryOf(path)); }

  std::map<std::string, File> files_;
  std::set<std::string> unflushedDirectories_;  // entries changed since their last flush
  struct Failure {
    std::string reason;
    int passesLeft = 0;  // ops that still succeed before it strikes
  };
  std::map<FileOp, Failure> failures_;
  std::vector<std::string> log_;
  int occupyOnExists_ = 0;
  int occupyOnPlace_ = 0;
  bool keepOccupied_ = true;
  bool keepPlaceOccupied_ = true;
  uint64_t temporaries_ = 0;
  uint64_t identities_ = 0;
  std::map<std::string, std::string> writers_;  // path -> another writer
  std::set<std::string> ended_;
};

}  // namespace smtp::testkit

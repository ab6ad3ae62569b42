// PosixFileSystem - the spool's files on the real disk, over POSIX calls.
//
// A name is put in place with renameat2(2) and RENAME_NOREPLACE, which fails rather than replace
// a file; where the file system cannot, with link(2) and then an unlink of the temporary name.
// Both names lie in one directory.
//
// Each instance is a writer of its own, "<process id>-<64 random bits>": its temporary files
// (".spool-<writer>-<n>.tmp") and journals (".spool-<writer>-<n>.journal") carry it, and before
// its first file in a directory it takes an open file description lock (fcntl F_OFD_SETLK) on a
// lock file there, ".spool-<writer>.lock" (locked before it gets that name), held until the
// instance goes (or the process ends, a SIGKILL included). A writer runs while its lock is held:
// the test holds across PID namespaces and, on a file system with locks (NFS), across hosts. A
// writer whose lock can be taken, or whose lock file is gone, has ended; one whose lock cannot be
// tested counts as running. Leftovers in a directory also renews the time of this writer's lock
// there.
#pragma once

#include <map>
#include <mutex>

#include "SMTPServer/spool/FileSystem.h"

namespace smtp::os {

class PosixFileSystem final : public FileSystem {
 public:
  PosixFileSystem();
  // Gives up its locks and removes their files.
  ~PosixFileSystem() override;
  PosixFileSystem(const PosixFileSystem&) = delete;
  PosixFileSystem& operator=(const PosixFileSystem&) = delete;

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

  // This instance's writer, as its files' names carry it.
  const std::string& Writer() const { return writer_; }

 private:
  std::unique_ptr<NewFile> Create(const std::string& directory, const char* suffix);
  // Takes this writer's lock in directory unless it holds it already.
  void HoldLock(const std::string& directory);
  bool WriterEnded(const std::string& directory, const std::string& writer);

  const std::string writer_;
  std::mutex mutex_;
  std::map<std::string, int> locks_;  // directory -> the lock file's descriptor
};

}  // namespace smtp::os

// FileSystem - the files the spool store needs from below: existence tests, new files written
// under a temporary name, and putting them in place under a name only if it is still free.
//
// Every failure throws SMTPError (FileError) saying what failed, on which path, and why.
// A NewFile's writes, its Flush and Close, FlushDirectory, and the calls that find and remove what
// writers that ended left behind (Leftovers, List, Identity, Read, Remove) may be called on a
// background thread, while the loop's thread goes on with other files.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace smtp {

// The separator of the paths a FileSystem takes; a directory path ends with it.
inline constexpr char PathSeparator = '/';

// The directory a path lies in: up to its last separator, or "" for the current one.
inline std::string DirectoryOf(const std::string& path) {
  const auto last = path.rfind(PathSeparator);
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// A new file open for writing. Destroying it closes it if still open, quietly; the file stays.
class NewFile {
 public:
  virtual ~NewFile() = default;
  // Its path: the directory it was created in, followed by its temporary name.
  virtual const std::string& Path() const = 0;
  // Appends data.
  virtual void Write(std::string_view data) = 0;
  // Returns once the data written so far is on stable storage.
  virtual void Flush() = 0;
  // Closes it; a failure to close is a failure to write.
  virtual void Close() = 0;
};

// Whether Place put the file in place, or found its name taken and left both files as they were.
enum class Placed { InPlace, NameTaken };

// What a writer keeps in a directory while it runs, all under hidden names that carry the writer:
// its temporary files, its journals, and the lock that tells it runs.
enum class LeftoverKind { Temporary, Journal, WriterLock };
struct Leftover {
  std::string path;
  LeftoverKind kind;
  // Its writer no longer runs, on this host or any other that shares the directory, in any PID
  // namespace. A writer that cannot be told ended counts as running.
  bool writerEnded;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Whether a file (or anything) is at path.
  virtual bool Exists(const std::string& path) = 0;
  // A new, empty file in directory ("" is the current directory, otherwise it ends with
  // PathSeparator), under a name that begins with "." and ends with ".tmp".
  virtual std::unique_ptr<NewFile> CreateTemporary(const std::string& directory) = 0;
  // Gives the file at from the name to, in the same directory, only if no file has that name;
  // from is then gone. Never replaces a file.
  virtual Placed Place(const std::string& from, const std::string& to) = 0;
  // Deletes the file at path.
  virtual void Remove(const std::string& path) = 0;
  // Returns once the directory's entries (files created, placed, removed) are on stable storage.
  virtual void FlushDirectory(const std::string& directory) = 0;

  // A new, empty journal in directory: a file of this writer's, hidden as a temporary one is, that
  // names what a save is about to put in place.
  virtual std::unique_ptr<NewFile> CreateJournal(const std::string& directory) = 0;
  // The temporary files, journals and writer locks of every writer in directory (none of another
  // form), with whether each one's writer has ended.
  virtual std::vector<Leftover> Leftovers(const std::string& directory) = 0;
  // The paths of the files in directory whose names do not begin with ".".
  virtual std::vector<std::string> List(const std::string& directory) = 0;
  // What tells the file at path from every other, its content as written included (a rename
  // keeps it); empty when nothing is there.
  virtual std::string Identity(const std::string& path) = 0;
  // Up to limit bytes from the start of the file at path.
  virtual std::string Read(const std::string& path, size_t limit) = 0;
};

}  // namespace smtp

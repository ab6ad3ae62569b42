// FileSystem - the files the spool store needs from below: existence tests, new files written
// under a temporary name, and putting them in place under a name only if it is still free.
//
// Every failure throws SMTPError (FileError) saying what failed, on which path, and why.
// A NewFile's writes, its Flush and Close, and FlushDirectory may be called on a background
// thread, while the loop's thread goes on with other files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace smtp {

// The separator of the paths a FileSystem takes; a directory path ends with it.
inline constexpr char PathSeparator = '/';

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
};

}  // namespace smtp

// PosixFileSystem - the spool's files on the real disk, over POSIX calls.
//
// A name is put in place with renameat2(2) and RENAME_NOREPLACE, which fails rather than replace
// a file; where the file system cannot, with link(2) and then an unlink of the temporary name.
// Both names lie in one directory.
#pragma once

#include "SMTPServer/spool/FileSystem.h"

namespace smtp::os {

class PosixFileSystem final : public FileSystem {
 public:
  bool Exists(const std::string& path) override;
  std::unique_ptr<NewFile> CreateTemporary(const std::string& directory) override;
  Placed Place(const std::string& from, const std::string& to) override;
  void Remove(const std::string& path) override;
  void FlushDirectory(const std::string& directory) override;
};

}  // namespace smtp::os

// FakeFileSystem - files in a map, operations in a log, failures on command.
#include "testkit/FakeFileSystem.h"

#include "SMTPServer/types/SMTPError.h"

namespace smtp::testkit {

namespace {

// Keeps files as map entries and treats durability as two separate facts: a file's data is
// flushed, and its directory has no unflushed change. A mutating operation first runs Check, which
// throws a failure the test has set, then mostly prepares its log line, changes the map and
// records the line. Open files hold no data themselves but work on the map entry at their path.
// Leftovers tells by writers_ and ended_ whether a file's writer still runs.
std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

// Refers to the file system and must not outlive it. Write and Flush look the path up again each
// time, so once the file was placed elsewhere or removed they throw std::out_of_range.
class FakeNewFile final : public NewFile {
 public:
  FakeNewFile(FakeFileSystem& files, std::string path) : files_(files), path_(std::move(path)) {}
  ~FakeNewFile() override {
    if (!open_) return;
    try {
      // Goes past Check, so a failure set for Close does not strike a file that is merely dropped.
      files_.Record("close " + path_);
    } catch (...) {
      // Closed all the same, quietly, as a real file would be.
    }
  }

  const std::string& Path() const override { return path_; }

  void Write(std::string_view data) override {
    files_.Check(FileOp::Write, [&] { return "cannot write to " + Quoted(path_); });
    // The size is that of this call, not of the file: writing "abc" and then "de" logs 3 and then
    // 2.
    std::string entry = files_.Entry("write " + path_ + " " + std::to_string(data.size()));
    files_.Append(path_, data);
    files_.Record(std::move(entry));
  }
  void Flush() override {
    files_.Check(FileOp::Flush, [&] { return "cannot flush " + Quoted(path_) + " to disk"; });
    std::string entry = files_.Entry("flush " + path_);
    files_.MarkFlushed(path_);
    files_.Record(std::move(entry));
  }
  // Unlike the other operations it logs before Check: a failing close still leaves its one "close"
  // line, and the destructor adds no second.
  void Close() override {
    std::string entry = files_.Entry("close " + path_);
    open_ = false;  // closed even when the close reports an error, as on a real system
    files_.Record(std::move(entry));
    files_.Check(FileOp::Close, [&] { return "cannot close " + Quoted(path_); });
  }

 private:
  FakeFileSystem& files_;
  std::string path_;
  bool open_ = true;
};

}  // namespace

void FakeFileSystem::Fail(const std::string& what, const std::string& why) {
  throw SMTPError(ErrorNumber::FileError, what + ": " + why);
}

// A set failure comes before the occupation and uses none of it up. After OccupyOnExists(2) two
// tests answer true whatever the map holds, and the third looks at the map again.
bool FakeFileSystem::Exists(const std::string& path) {
  Check(FileOp::Exists, [&] { return "cannot test whether " + Quoted(path) + " exists"; });
  if (occupyOnExists_ > 0) {
    --occupyOnExists_;
    // Nothing is stored here, so the same name is found free once the count has run out.
    if (!keepOccupied_) return true;
    if (!files_.count(path)) Put(path, std::string(OtherWriter));
  }
  return files_.count(path) != 0;
}

std::unique_ptr<NewFile> FakeFileSystem::CreateTemporary(const std::string& directory) {
  return Create(directory, ".tmp");
}

std::unique_ptr<NewFile> FakeFileSystem::CreateJournal(const std::string& directory) {
  return Create(directory, ".journal");
}

std::unique_ptr<NewFile> FakeFileSystem::Create(const std::string& directory, const char* suffix) {
  Check(FileOp::Create,
        [&] { return "cannot create a file in " + Quoted(directory.empty() ? "." : directory); });
  // The directory has to end in its separator, as "out/" does for "out/.spool-1.tmp". Temporary
  // files and journals share the counter, so a journal made next is number 2.
  std::string path = directory + ".spool-" + std::to_string(++temporaries_) + suffix;
  auto file = std::make_unique<FakeNewFile>(*this, path);
  std::string entry = Entry("create " + path);
  // The new name is not durable until FlushDirectory, even if the data is flushed before.
  Changed(path);
  NewEntry(path, {}, false);
  Record(std::move(entry));
  return file;
}

// Replacing a file gives the path a new identity as well, so Identity tells the new file from the
// old.
FakeFileSystem::File& FakeFileSystem::NewEntry(const std::string& path, std::string contents,
                                               bool flushed) {
  return files_[path] = File{std::move(contents), flushed, ++identities_};
}

void FakeFileSystem::PutOfWriter(const std::string& path, std::string contents,
                                 const std::string& writer) {
  Put(path, std::move(contents));
  // Has to follow Put, which erases the path's writer.
  writers_[path] = writer;
}

std::vector<Leftover> FakeFileSystem::Leftovers(const std::string& directory) {
  std::vector<Leftover> leftovers;
  for (const auto& [path, file] : files_) {
    if (DirectoryOf(path) != directory) continue;
    const std::string name = path.substr(directory.size());
    if (!name.starts_with(".spool-")) continue;
    LeftoverKind kind;
    if (name.ends_with(".tmp")) {
      kind = LeftoverKind::Temporary;
    } else if (name.ends_with(".journal")) {
      kind = LeftoverKind::Journal;
    } else if (name.ends_with(".lock")) {
      kind = LeftoverKind::WriterLock;
    } else {
      continue;
    }
    auto writer = writers_.find(path);
    // A file without a noted writer counts as OwnWriter's, so ending "self" ends those too. The
    // conditional yields a temporary string, which the reference keeps alive.
    const std::string& who = writer == writers_.end() ? std::string(OwnWriter) : writer->second;
    leftovers.push_back({path, kind, ended_.contains(who)});
  }
  return leftovers;
}

std::vector<std::string> FakeFileSystem::List(const std::string& directory) {
  std::vector<std::string> paths;
  for (const auto& [path, file] : files_) {
    // Names starting with a dot are left out, and with them the temporary files and journals.
    if (DirectoryOf(path) == directory && !path.substr(directory.size()).starts_with('.')) {
      paths.push_back(path);
    }
  }
  return paths;
}

// The number moves with the file in Place: "file 3" at the old path is "file 3" at the new one.
// With no file there the result is empty.
std::string FakeFileSystem::Identity(const std::string& path) {
  auto it = files_.find(path);
  return it == files_.end() ? std::string() : "file " + std::to_string(it->second.identity);
}

// Returns at most the first limit bytes. Reading is not logged and has no FileOp to fail it.
std::string FakeFileSystem::Read(const std::string& path, size_t limit) {
  auto it = files_.find(path);
  if (it == files_.end()) Fail("cannot open " + Quoted(path), "No such file or directory");
  return it->second.contents.substr(0, limit);
}

// A taken name is a result, not an exception: the source stays where it is and the target is not
// overwritten. A missing source throws before any occupation is used up.
Placed FakeFileSystem::Place(const std::string& from, const std::string& to) {
  Check(FileOp::Place, [&] { return "cannot link " + Quoted(from) + " to " + Quoted(to); });
  if (!files_.count(from)) {
    throw SMTPError(ErrorNumber::FileError, "cannot link " + Quoted(from) + " to " + Quoted(to) +
                                                ": No such file or directory");
  }
  bool taken = files_.count(to) != 0;
  if (occupyOnPlace_ > 0) {
    --occupyOnPlace_;
    if (keepPlaceOccupied_ && !taken) Put(to, std::string(OtherWriter));
    taken = true;
  }
  if (taken) {
    Record(Entry("taken " + from + " -> " + to));
    return Placed::NameTaken;
  }
  std::string entry = Entry("place " + from + " -> " + to);
  Changed(from);
  Changed(to);
  // The target's entry is allocated before the source is touched, so running out of memory here
  // cannot lose the file. Contents, flushed state and identity move together.
  auto& placed = files_[to];
  placed = std::move(files_.at(from));
  files_.erase(from);
  Record(std::move(entry));
  return Placed::InPlace;
}

void FakeFileSystem::Remove(const std::string& path) {
  Check(FileOp::Remove, [&] { return "cannot remove " + Quoted(path); });
  if (!files_.count(path)) Fail("cannot remove " + Quoted(path), "No such file or directory");
  files_.erase(path);
  // Keeps a later file at this path from being taken for the old writer's.
  writers_.erase(path);
  // Like unlink, a removal needs no memory: only its notes are lost without it.
  try {
    Changed(path);
    Record("remove " + path);
  } catch (...) {
  }
}

void FakeFileSystem::FlushDirectory(const std::string& directory) {
  const std::string shown = directory.empty() ? "." : directory;
  Check(FileOp::FlushDirectory,
        [&] { return "cannot flush the directory " + Quoted(shown) + " to disk"; });
  std::string entry = Entry("flush-directory " + shown);
  // Settles the names alone; file data needs its own Flush. The directory must be spelled as
  // DirectoryOf gives it.
  unflushedDirectories_.erase(directory);
  Record(std::move(entry));
}

void FakeFileSystem::Put(const std::string& path, std::string contents) {
  // Neither logged nor noted as a change of the directory, so setting up a test leaves no trace in
  // the log.
  NewEntry(path, std::move(contents), true);
  writers_.erase(path);
}

std::optional<std::string> FakeFileSystem::Contents(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.contents;
}

std::vector<std::string> FakeFileSystem::Paths() const {
  std::vector<std::string> paths;
  for (const auto& [path, file] : files_) paths.push_back(path);
  return paths;
}

// After create, write and flush this is still false; it turns true with the directory's flush, and
// false again when Place changes an entry there.
bool FakeFileSystem::Durable(const std::string& path) const {
  auto it = files_.find(path);
  return it != files_.end() && it->second.flushed &&
         !unflushedDirectories_.count(DirectoryOf(path));
}

std::vector<std::string> FakeFileSystem::TakeLog() {
  std::vector<std::string> taken;
  // The swap also gives away the capacity, so the next Entry reserves 16 lines anew.
  taken.swap(log_);
  return taken;
}

void FakeFileSystem::Append(const std::string& path, std::string_view data) {
  auto& file = files_.at(path);
  file.contents.append(data);
  // Data added after a flush makes the whole file count as unflushed again.
  file.flushed = false;
}

}  // namespace smtp::testkit

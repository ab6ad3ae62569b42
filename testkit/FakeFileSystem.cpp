// FakeFileSystem - files in a map, operations in a log, failures on command.
#include "testkit/FakeFileSystem.h"

#include "SMTPServer/control/SMTPError.h"

namespace smtp::testkit {

namespace {

std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

class FakeNewFile final : public NewFile {
 public:
  FakeNewFile(FakeFileSystem& files, std::string path) : files_(files), path_(std::move(path)) {}
  ~FakeNewFile() override {
    if (open_) files_.Record("close " + path_);
  }

  const std::string& Path() const override { return path_; }

  void Write(std::string_view data) override {
    files_.Check(FileOp::Write, "cannot write to " + Quoted(path_));
    files_.Append(path_, data);
    files_.Record("write " + path_ + " " + std::to_string(data.size()));
  }
  void Flush() override {
    files_.Check(FileOp::Flush, "cannot flush " + Quoted(path_) + " to disk");
    files_.MarkFlushed(path_);
    files_.Record("flush " + path_);
  }
  void Close() override {
    open_ = false;  // closed even when the close reports an error, as on a real system
    files_.Record("close " + path_);
    files_.Check(FileOp::Close, "cannot close " + Quoted(path_));
  }

 private:
  FakeFileSystem& files_;
  std::string path_;
  bool open_ = true;
};

}  // namespace

void FakeFileSystem::Check(FileOp op, const std::string& what) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return;
  if (it->second.passesLeft > 0) {
    --it->second.passesLeft;
    return;
  }
  throw SMTPError(ErrorNumber::FileError, what + ": " + it->second.reason);
}

bool FakeFileSystem::Exists(const std::string& path) {
  Check(FileOp::Exists, "cannot test whether " + Quoted(path) + " exists");
  if (occupyOnExists_ > 0) {
    --occupyOnExists_;
    if (!keepOccupied_) return true;
    if (!files_.count(path)) Put(path, std::string(OtherWriter));
  }
  return files_.count(path) != 0;
}

std::unique_ptr<NewFile> FakeFileSystem::CreateTemporary(const std::string& directory) {
  Check(FileOp::Create, "cannot create a file in " + Quoted(directory.empty() ? "." : directory));
  std::string path = directory + ".spool-" + std::to_string(++temporaries_) + ".tmp";
  files_[path] = File{};
  Changed(path);
  Record("create " + path);
  return std::make_unique<FakeNewFile>(*this, path);
}

Placed FakeFileSystem::Place(const std::string& from, const std::string& to) {
  Check(FileOp::Place, "cannot link " + Quoted(from) + " to " + Quoted(to));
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
    Record("taken " + from + " -> " + to);
    return Placed::NameTaken;
  }
  files_[to] = std::move(files_.at(from));
  files_.erase(from);
  Changed(from);
  Changed(to);
  Record("place " + from + " -> " + to);
  return Placed::InPlace;
}

void FakeFileSystem::Remove(const std::string& path) {
  Check(FileOp::Remove, "cannot remove " + Quoted(path));
  if (files_.erase(path) == 0) {
    throw SMTPError(ErrorNumber::FileError,
                    "cannot remove " + Quoted(path) + ": No such file or directory");
  }
  Changed(path);
  Record("remove " + path);
}

void FakeFileSystem::FlushDirectory(const std::string& directory) {
  const std::string shown = directory.empty() ? "." : directory;
  Check(FileOp::FlushDirectory, "cannot flush the directory " + Quoted(shown) + " to disk");
  unflushedDirectories_.erase(directory);
  Record("flush-directory " + shown);
}

void FakeFileSystem::Put(const std::string& path, std::string contents) {
  files_[path] = File{std::move(contents), true};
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

bool FakeFileSystem::Durable(const std::string& path) const {
  auto it = files_.find(path);
  return it != files_.end() && it->second.flushed &&
         !unflushedDirectories_.count(DirectoryOf(path));
}

std::vector<std::string> FakeFileSystem::TakeLog() {
  std::vector<std::string> taken;
  taken.swap(log_);
  return taken;
}

void FakeFileSystem::Append(const std::string& path, std::string_view data) {
  auto& file = files_.at(path);
  file.contents.append(data);
  file.flushed = false;
}

std::string FakeFileSystem::DirectoryOf(const std::string& path) {
  auto last = path.rfind(PathSeparator);
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

}  // namespace smtp::testkit

// SpoolStore - spool file names, the safe write of a spool file, and its announcement.
//
// A spool file is written under a temporary name and only then given its spool name, never over
// another file: a host scanning the directory never sees it half-written, and two writers into
// one directory cannot destroy each other's messages.
#include "SMTPServer/spool/SpoolStore.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "SMTPServer/connection/Platform.h"
#include "SMTPServer/control/SMTPError.h"
#include "SMTPServer/spool/FileSystem.h"

namespace smtp {

namespace {

constexpr std::string_view CrLf = "\r\n";

// The directory a spool path lies in: up to its last separator, or "" for the current one.
std::string DirectoryOf(const std::string& path) {
  auto last = path.rfind(PathSeparator);
  return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

// Removes what a failed save left behind; says why it could not, if it could not.
std::string Discard(FileSystem& files, const std::string& path) {
  if (path.empty()) return {};
  try {
    files.Remove(path);
    return {};
  } catch (const std::exception& e) {
    return "; and what it left could not be removed: " + std::string(e.what());
  }
}

}  // namespace

std::string SpoolStore::GetNewMailFileName() {
  int drawsLeft = MaxNameDraws;
  return GetNewMailFileName(drawsLeft);
}

std::string SpoolStore::GetNewMailFileName(int& drawsLeft) {
  // 1. Re-seed once per call, not once per draw.
  const auto now =
      static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  std::seed_seq seed{static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32)};
  generator_.seed(seed);
  std::uniform_int_distribution<int> number(1, MaxSpoolNumber);
  while (drawsLeft > 0) {
    --drawsLeft;
    // 2, 3. Draw N and form the path; no separator goes between MailPath and the name.
    std::string path = mailPath_ + "MS" + std::to_string(number(generator_)) + ".IN";
    // 4. Draw again while the name is taken.
    if (!Files().Exists(path)) return path;
  }
  throw SMTPError(ErrorNumber::FileError,
                  "no free spool file name \"" + mailPath_ + "MS<n>.IN\" found in " +
                      std::to_string(MaxNameDraws) + " draws: the spool directory is full");
}

std::string SpoolStore::SaveMailFile(const std::string& Sender, const std::string& Recipient,
                                     const std::string& Body) {
  std::string written;  // the file to remove if a later step fails
  try {
    int drawsLeft = MaxNameDraws;
    // 1. The path.
    std::string path = GetNewMailFileName(drawsLeft);
    const std::string directory = DirectoryOf(path);
    // 2. A new file beside it, under a temporary name.
    auto file = Files().CreateTemporary(directory);
    written = file->Path();
    // 3. Sender, recipient and body, each with CR LF, on stable storage.
    for (const std::string* text : {&Sender, &Recipient, &Body}) {
      file->Write(*text);
      file->Write(CrLf);
    }
    file->Flush();
    // 4. Close, then the spool name, and that name on stable storage too.
    file->Close();
    PutInPlace(written, path, drawsLeft);
    written = path;
    Files().FlushDirectory(directory);
    return path;
  } catch (const SMTPError& e) {
    const std::string left = Discard(Files(), written);
    throw SMTPError(e.Number(),
                    "the message was not stored: " + std::string(e.Description()) + left);
  } catch (...) {
    Discard(Files(), written);
    throw;
  }
}

void SpoolStore::PutInPlace(const std::string& temporary, std::string& path, int& drawsLeft) {
  // Another writer may have taken the name since it was tested: draw again, never replace.
  while (Files().Place(temporary, path) == Placed::NameTaken) {
    path = GetNewMailFileName(drawsLeft);
  }
}

void SpoolStore::RaiseNewMailFile(const std::string& path) {
  std::string FileName = path;
  events_.NewMailFile(FileName);
}

FileSystem& SpoolStore::Files() {
  return platform_.Files();
}

}  // namespace smtp

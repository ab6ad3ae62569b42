// MaildirDelivery - spool files turned into Maildir messages on their way to disk.
#include "host/MaildirDelivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "SMTPServer/types/SMTPError.h"

namespace smtp::host {

namespace {

constexpr std::string_view CrLf = "\r\n";

[[noreturn]] void Fail(const std::string& what) {
  throw SMTPError(ErrorNumber::FileError, what);
}

void MakeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    Fail("cannot create the Maildir directory \"" + path + "\": " + std::strerror(errno));
  }
}

// The address of an envelope argument ("FROM:<a@b> SIZE=9" gives "a@b", "FROM:<>" an empty one);
// none when it has no address. What the client sent goes into a header line, so nothing below a
// space survives.
std::optional<std::string> EnvelopeAddress(std::string_view argument) {
  const auto colon = argument.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  argument.remove_prefix(colon + 1);
  while (!argument.empty() && argument.front() == ' ') argument.remove_prefix(1);
  if (argument.starts_with('<')) {
    const auto close = argument.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    argument = argument.substr(1, close - 1);
  } else {
    argument = argument.substr(0, argument.find(' '));
  }
  std::string address;
  for (char c : argument) {
    if (static_cast<unsigned char>(c) > ' ' && c != 0x7f) address += c;
  }
  return address;
}

// The spool file being written, kept whole: it becomes a Maildir message as it is flushed.
class MaildirFile final : public NewFile {
 public:
  explicit MaildirFile(std::unique_ptr<NewFile> below) : below_(std::move(below)) {}

  const std::string& Path() const override { return below_->Path(); }
  void Write(std::string_view data) override { spool_.append(data); }
  void Flush() override {
    if (!written_) {
      below_->Write(MaildirMessage(spool_));
      written_ = true;
      std::string().swap(spool_);
    }
    below_->Flush();
  }
  void Close() override {
    if (!written_) Flush();
    below_->Close();
  }

 private:
  std::unique_ptr<NewFile> below_;
  std::string spool_;
  bool written_ = false;
};

}  // namespace

std::string MaildirMessage(const std::string& spoolFile) {
  // Sender and recipient come from command lines, which end at the first CR LF.
  const auto senderEnd = spoolFile.find(CrLf);
  const auto recipientEnd =
      senderEnd == std::string::npos ? senderEnd : spoolFile.find(CrLf, senderEnd + 2);
  if (recipientEnd == std::string::npos || !spoolFile.ends_with(CrLf)) {
    Fail("not a spool file: fewer than three lines");
  }
  std::string message;
  message.reserve(spoolFile.size() + 64);
  const auto sender = EnvelopeAddress(std::string_view(spoolFile).substr(0, senderEnd));
  const auto recipient = EnvelopeAddress(
      std::string_view(spoolFile).substr(senderEnd + 2, recipientEnd - senderEnd - 2));
  // The null sender of a bounce ("<>") is a Return-Path all the same.
  if (sender) message += "Return-Path: <" + *sender + ">\n";
  if (recipient && !recipient->empty()) message += "Delivered-To: " + *recipient + "\n";
  // The body and the spool's final CR LF, each CR LF as LF.
  const std::string_view body = std::string_view(spoolFile).substr(recipientEnd + 2);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    message += body[i];
  }
  return message;
}

std::string UniqueMaildirName() {
  static std::atomic<unsigned long> count{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds);
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  std::string name = std::to_string(seconds.count()) + ".M" + std::to_string(micros.count()) + "P" +
                     std::to_string(::getpid()) + "Q" + std::to_string(++count) + ".";
  // A slash or a colon in the host's name would end the name or start its flags.
  for (const char* c = host; *c; ++c) {
    name += *c == '/'   ? std::string("\\057")
            : *c == ':' ? std::string("\\072")
                        : std::string(1, *c);
  }
  return name;
}

void MakeMaildir(const std::string& directory) {
  for (const char* sub : {"", "/tmp", "/new", "/cur"}) MakeDirectory(directory + sub);
}

MaildirFileSystem::MaildirFileSystem(FileSystem& below, const std::string& directory)
    : below_(below), tmp_(directory + "/tmp/"), new_(directory + "/new/"), spoolPath_(new_) {}

std::string MaildirFileSystem::Announced(const std::string& spoolName) {
  auto it = placed_.find(spoolName);
  if (it == placed_.end()) return spoolName;
  std::string path = std::move(it->second);
  placed_.erase(it);
  return path;
}

bool MaildirFileSystem::Exists(const std::string& path) {
  return placed_.contains(path);
}

std::unique_ptr<NewFile> MaildirFileSystem::CreateTemporary(const std::string&) {
  return std::make_unique<MaildirFile>(below_.CreateTemporary(tmp_));
}

Placed MaildirFileSystem::Place(const std::string& from, const std::string& to) {
  if (Exists(to)) return Placed::NameTaken;
  std::string path;
  do {
    path = new_ + UniqueMaildirName();
  } while (below_.Place(from, path) == Placed::NameTaken);
  placed_[to] = std::move(path);
  return Placed::InPlace;
}

void MaildirFileSystem::Remove(const std::string& path) {
  // A spool name placed already: its message goes; a temporary file is below's own.
  below_.Remove(Announced(path));
}

void MaildirFileSystem::FlushDirectory(const std::string&) {
  below_.FlushDirectory(new_);
}

MaildirPlatform::MaildirPlatform(Platform& below, const std::string& directory)
    : ForwardingPlatform(below), files_(below.Files(), (MakeMaildir(directory), directory)) {}

void MaildirEvents::NewMailFile(std::string& FileName) {
  std::string path = files_.Announced(FileName);
  sink_.NewMailFile(path);
}
void MaildirEvents::NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) {
  sink_.NewMailData(MsgFrom, MsgTo, MsgBody);
}
void MaildirEvents::Startup() {
  sink_.Startup();
}
void MaildirEvents::Shutdown() {
  sink_.Shutdown();
}
void MaildirEvents::Connections(int16_t& Sessions) {
  sink_.Connections(Sessions);
}

}  // namespace smtp::host

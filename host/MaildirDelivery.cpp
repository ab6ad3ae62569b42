// MaildirDelivery - spool files turned into Maildir messages on their way to disk.
#include "host/MaildirDelivery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "SMTPServer/types/NoCase.h"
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

// Whether the sender line gave BODY=BINARYMIME: its message cannot have its line ends changed.
bool BinaryMime(std::string_view senderLine) {
  const auto close = senderLine.find('>');
  if (close == std::string_view::npos) return false;
  std::string_view rest = senderLine.substr(close + 1);
  while (!rest.empty()) {
    const auto space = rest.find(' ');
    if (EqualsNoCase(rest.substr(0, space), "BODY=BINARYMIME")) return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

// A spool file turned into a Maildir message as it is written, piece by piece: the sender and
// recipient lines become Return-Path and Delivered-To, every CR LF of the rest an LF. What it
// keeps is the two short command lines and one CR that may begin a CR LF split between pieces.
// A BODY=BINARYMIME message is kept byte for byte instead (its header lines end in CR LF as its
// own do), but for the spool file's last CR LF, held back until the next piece shows more.
class MaildirConversion {
 public:
  // Converts data, handing what it makes to out, a string_view at a time.
  template <class Out>
  void Feed(std::string_view data, Out&& out) {
    if (!headed_) data = TakeHead(data, out);
    if (data.empty()) return;
    tail_.append(data.substr(data.size() - std::min<size_t>(data.size(), 2)));
    tail_.erase(0, tail_.size() - std::min<size_t>(tail_.size(), 2));
    if (binary_) return FeedAsIs(data, out);
    if (std::exchange(pendingCr_, false) && data.front() != '\n') Emit("\r", out);
    while (!data.empty()) {
      const size_t cr = data.find('\r');
      Emit(data.substr(0, cr), out);
      if (cr == std::string_view::npos) break;
      if (cr + 1 == data.size()) {
        pendingCr_ = true;  // the next piece tells whether an LF follows
        break;
      }
      if (data[cr + 1] != '\n') Emit("\r", out);
      data.remove_prefix(cr + 1);
    }
    if (!piece_.empty()) out(std::string_view(piece_));
    piece_.clear();
  }
  // The whole spool file has been fed; throws SMTPError when it was no spool file (fewer than
  // three lines).
  void Finish() {
    if (!headed_ || tail_ != CrLf) Fail("not a spool file: fewer than three lines");
    std::string().swap(piece_);
  }

 private:
  static constexpr size_t PieceSize = 64 * 1024;

  template <class Out>
  void FeedAsIs(std::string_view data, Out& out) {
    if (data.size() >= 2) {
      Emit(held_, out);
      Emit(data.substr(0, data.size() - 2), out);
      held_.assign(data.substr(data.size() - 2));
    } else {
      held_.append(data);
      if (held_.size() > 2) {
        Emit(std::string_view(held_).substr(0, 1), out);
        held_.erase(0, 1);
      }
    }
    if (!piece_.empty()) out(std::string_view(piece_));
    piece_.clear();
  }

  // Gathers small spans into pieces; a span as large as a piece goes on as it is.
  template <class Out>
  void Emit(std::string_view bytes, Out& out) {
    if (piece_.size() + bytes.size() > PieceSize) {
      if (!piece_.empty()) out(std::string_view(piece_));
      piece_.clear();
      if (bytes.size() >= PieceSize) return out(bytes);
    }
    piece_.append(bytes);
  }

  // Gathers the sender and recipient lines (command lines, which end at their first CR LF); once
  // both are there, writes the header lines they give. Returns what follows them.
  template <class Out>
  std::string_view TakeHead(std::string_view data, Out& out) {
    while (!data.empty() && !headed_) {
      const size_t taken = std::min(data.size(), MaxHead);
      head_.append(data.substr(0, taken));
      data.remove_prefix(taken);
      const auto senderEnd = head_.find(CrLf);
      const auto recipientEnd =
          senderEnd == std::string::npos ? senderEnd : head_.find(CrLf, senderEnd + 2);
      if (recipientEnd == std::string::npos) {
        if (head_.size() > 2 * MaxHead) Fail("not a spool file: its first lines are too long");
        continue;
      }
      // What followed the lines in this piece lies just before what is left of it.
      const size_t rest = head_.size() - (recipientEnd + 2);
      data = std::string_view(data.data() - rest, data.size() + rest);
      const std::string_view head(head_);
      binary_ = BinaryMime(head.substr(0, senderEnd));
      out(std::string_view(Header(head.substr(0, senderEnd),
                                  head.substr(senderEnd + 2, recipientEnd - senderEnd - 2),
                                  binary_ ? CrLf : "\n")));
      headed_ = true;
      tail_ = CrLf;
      std::string().swap(head_);
    }
    return data;
  }

  static std::string Header(std::string_view senderLine, std::string_view recipientLine,
                            std::string_view end) {
    std::string header;
    const auto sender = EnvelopeAddress(senderLine);
    const auto recipient = EnvelopeAddress(recipientLine);
    // The null sender of a bounce ("<>") is a Return-Path all the same.
    if (sender) header.append("Return-Path: <").append(*sender).append(">").append(end);
    if (recipient && !recipient->empty()) {
      header.append("Delivered-To: ").append(*recipient).append(end);
    }
    return header;
  }

  // Far beyond any command line: a file whose lines are longer is no spool file.
  static constexpr size_t MaxHead = 64 * 1024;

  bool headed_ = false;
  bool pendingCr_ = false;
  bool binary_ = false;  // BODY=BINARYMIME: as it stands
  std::string held_;     // its last bytes (at most 2), which may be the spool file's CR LF
  std::string head_;
  std::string tail_;  // the last two bytes fed, to tell that the file ends with CR LF
  std::string piece_;
};

// The spool file being written, written on as the Maildir message it becomes.
class MaildirFile final : public NewFile {
 public:
  explicit MaildirFile(std::unique_ptr<NewFile> below) : below_(std::move(below)) {}

  const std::string& Path() const override { return below_->Path(); }
  void Write(std::string_view data) override {
    conversion_.Feed(data, [this](std::string_view piece) { below_->Write(piece); });
  }
  void Flush() override {
    if (!finished_) {
      conversion_.Finish();
      finished_ = true;
    }
    below_->Flush();
  }
  void Close() override {
    if (!finished_) Flush();
    below_->Close();
  }

 private:
  std::unique_ptr<NewFile> below_;
  MaildirConversion conversion_;
  bool finished_ = false;
};

}  // namespace

std::string MaildirMessage(const std::string& spoolFile) {
  MaildirConversion conversion;
  std::string message;
  message.reserve(spoolFile.size() + 64);
  auto out = [&](std::string_view piece) { message.append(piece); };
  conversion.Feed(spoolFile, out);
  conversion.Finish();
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
  std::lock_guard guard(mutex_);
  auto it = placed_.find(spoolName);
  if (it == placed_.end()) return spoolName;
  std::string path = std::move(it->second);
  placed_.erase(it);
  return path;
}

bool MaildirFileSystem::Exists(const std::string& path) {
  std::lock_guard guard(mutex_);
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
  std::lock_guard guard(mutex_);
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

std::unique_ptr<NewFile> MaildirFileSystem::CreateJournal(const std::string&) {
  return below_.CreateJournal(tmp_);
}

std::vector<Leftover> MaildirFileSystem::Leftovers(const std::string&) {
  return below_.Leftovers(tmp_);
}

std::vector<std::string> MaildirFileSystem::List(const std::string&) {
  return below_.List(new_);
}

std::string MaildirFileSystem::Identity(const std::string& path) {
  return below_.Identity(path);
}

std::string MaildirFileSystem::Read(const std::string& path, size_t limit) {
  return below_.Read(path, limit);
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

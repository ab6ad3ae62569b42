// MaildirDelivery - the program's --maildir: each message the spool stores becomes a message of a
// Maildir, so that mail readers read what the server received.
//
// It rides on the spool's safe store: the component writes, flushes and names its spool file, and
// only then answers 250; here the file is written into DIR/tmp/ as the message a reader expects,
// flushed there, and put into DIR/new/ under a name unique in time, host and process, never over
// another file. A message that cannot be stored this way leaves nothing and gets the spool's 451.
// The spool's own names (MailPath + "MS<n>.IN") exist only here, from the file's placing until
// NewMailFile, which hears the Maildir path instead.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "SMTPServer/connection/ForwardingPlatform.h"
#include "SMTPServer/spool/FileSystem.h"
#include "SMTPServer/types/SMTPServerEvents.h"

namespace smtp::host {

// The spool's files as Maildir messages: a spool file (sender CR LF recipient CR LF body CR LF)
// is stored as Return-Path and Delivered-To lines from the envelope, then the body, with LF line
// ends as Maildir readers expect.
class MaildirFileSystem final : public FileSystem {
 public:
  // below does the real work on directory, which holds tmp/ and new/ (see MakeMaildir).
  MaildirFileSystem(FileSystem& below, const std::string& directory);

  // The spool directory the component writes to: spool names beneath it are this store's.
  const std::string& SpoolPath() const { return spoolPath_; }
  // The Maildir path of a spool file placed and not yet announced, which it stops being.
  std::string Announced(const std::string& spoolName);

  bool Exists(const std::string& path) override;
  std::unique_ptr<NewFile> CreateTemporary(const std::string& directory) override;
  Placed Place(const std::string& from, const std::string& to) override;
  void Remove(const std::string& path) override;
  void FlushDirectory(const std::string& directory) override;
  // A save's journal, and a writer's leftovers, are in tmp/; the messages a journal names in new/.
  std::unique_ptr<NewFile> CreateJournal(const std::string& directory) override;
  std::vector<Leftover> Leftovers(const std::string& directory) override;
  std::vector<std::string> List(const std::string& directory) override;
  std::string Identity(const std::string& path) override;
  std::string Read(const std::string& path, size_t limit) override;

 private:
  FileSystem& below_;
  const std::string tmp_;
  const std::string new_;
  const std::string spoolPath_;
  // Spool name -> Maildir path. The loop's thread places and announces; a cleanup on another
  // thread removes through it too.
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> placed_;
};

// Makes directory and its tmp/, new/ and cur/ where missing (0700); throws SMTPError saying why
// it could not.
void MakeMaildir(const std::string& directory);

// The real platform with the Maildir's files under its spool; makes the Maildir. Every other
// call goes to the platform beneath (its TLS, its base64, its threads).
class MaildirPlatform final : public ForwardingPlatform {
 public:
  MaildirPlatform(Platform& below, const std::string& directory);

  MaildirFileSystem& Maildir() { return files_; }

  FileSystem& Files() override { return files_; }

 private:
  MaildirFileSystem files_;
};

// Passes every event on to sink, NewMailFile with the Maildir path of the message.
class MaildirEvents final : public SMTPServerEvents {
 public:
  MaildirEvents(MaildirFileSystem& files, SMTPServerEvents& sink) : files_(files), sink_(sink) {}

  void NewMailFile(std::string& FileName) override;
  void NewMailData(Variant& MsgFrom, Variant& MsgTo, std::string& MsgBody) override;
  void Startup() override;
  void Shutdown() override;
  void Connections(int16_t& Sessions) override;

 private:
  MaildirFileSystem& files_;
  SMTPServerEvents& sink_;
};

// The message a Maildir holds for a spool file's content; throws SMTPError when it is no spool
// file (fewer than three lines).
std::string MaildirMessage(const std::string& spoolFile);

// A name for DIR/new/ that no other delivery, of this process or another, on this host or
// another, ever gives: the time, the process, a count within the process, the host.
std::string UniqueMaildirName();

}  // namespace smtp::host

// SpoolStore - names, writes and announces spool files.
//
// A message is stored before it is acknowledged: SaveMailFile returns only once the file is
// complete, flushed and under its final name, and fails leaving nothing behind. The caller sends
// its reply and then announces the file with RaiseNewMailFile.
#pragma once

#include <random>
#include <string>

#include "SMTPServer/control/EventConnection.h"

namespace smtp {

class Platform;
class FileSystem;

// Names drawn for one spool file, whether found taken by the existence test or when put in
// place, before the store gives up: the spool directory is then (nearly) full of spool files.
inline constexpr int MaxNameDraws = 1000;
// Spool file numbers run from 1 to this.
inline constexpr int MaxSpoolNumber = 999999;

class SpoolStore {
 public:
  // mailPath is the session table's MailPath, read at each call.
  SpoolStore(Platform& platform, const std::string& mailPath, EventConnection& events)
      : platform_(platform), mailPath_(mailPath), events_(events) {}

  // GetNewMailFileName - MailPath + "MS" + a random number from 1 to 999999 + ".IN", free when
  // tested; throws SMTPError after MaxNameDraws taken names.
  std::string GetNewMailFileName();

  // SaveMailFile - writes Sender CR LF Recipient CR LF Body CR LF into a new spool file and
  // returns its full path; throws SMTPError saying what failed.
  std::string SaveMailFile(const std::string& Sender, const std::string& Recipient,
                           const std::string& Body);

  // Raises NewMailFile with a copy of path: the host's assignments to it change nothing.
  void RaiseNewMailFile(const std::string& path);

 private:
  // Draws from drawsLeft, shared by every draw of one SaveMailFile.
  std::string GetNewMailFileName(int& drawsLeft);
  void PutInPlace(const std::string& temporary, std::string& path, int& drawsLeft);
  FileSystem& Files();

  Platform& platform_;
  const std::string& mailPath_;
  EventConnection& events_;
  std::mt19937 generator_;
};

}  // namespace smtp

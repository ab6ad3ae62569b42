// StartCheck - the program's own limits on the properties, the spool directory and the settings
// file's directory.
#include "host/StartCheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "SMTPServer/connection/IpAddress.h"
#include "SMTPServer/control/PropertyTable.h"
#include "SMTPServer/control/SMTPServer.h"
#include "host/SettingsFile.h"
#include "os/AtomicFile.h"

namespace smtp::host {

namespace {

// Each property's option, in the order of the property table.
constexpr std::array<const char*, 6> kOptions = {
    "--port", "--timeout", "--incomming-path", "--max-connection", "--save-message", "--local-ip"};

bool GivenAsOption(size_t property, const HostOptions& options) {
  switch (property) {
    case property::ServerPort:
      return options.ServerPort.has_value();
    case property::Timeout:
      return options.Timeout.has_value();
    case property::IncommingPath:
      return options.IncommingPath.has_value();
    case property::MaxConnection:
      return options.MaxConnection.has_value();
    case property::SaveMessage:
      return options.SaveMessage;
    default:
      return options.LocalIP.has_value();
  }
}

// Where the value came from, as the user wrote it, followed by shown (the value, text quoted)
// unless it is empty.
std::string Origin(size_t property, const std::string& shown, const HostOptions& options,
                   const SettingsFile* settings) {
  const std::string name(PropertyTable[property].Name);
  const std::string value = shown.empty() ? "" : " " + shown;
  if (GivenAsOption(property, options)) return std::string(kOptions[property]) + value;
  if (settings && settings->Loaded()) {
    return "Settings file \"" + settings->File().string() + "\": \"" + name + "\"" +
           (shown.empty() ? "" : " =" + value);
  }
  return name + value + " (the default)";
}

std::string Quoted(const std::string& text) {
  return "\"" + text + "\"";
}

// Why dir cannot take new files; empty when it looks as if it can.
std::string DirectoryProblem(const std::string& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) {
    if (errno == ENOENT) return "does not exist";
    if (errno == ENOTDIR) return "is not a directory";
    return std::string("cannot be examined (") + std::strerror(errno) + ")";
  }
  if (!S_ISDIR(info.st_mode)) return "is not a directory";
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return std::string("cannot be written (") + std::strerror(errno) + ")";
  }
  return "";
}

std::string CheckNumbers(SMTPServer& server, const HostOptions& options,
                         const SettingsFile* settings) {
  const std::pair<size_t, int16_t> numbers[] = {{property::ServerPort, server.ServerPort()},
                                                {property::Timeout, server.Timeout()},
                                                {property::MaxConnection, server.MaxConnection()}};
  for (const auto& [property, value] : numbers) {
    const std::string problem = NumberProblem(std::to_string(value), ProgramLimit(property));
    if (!problem.empty()) return Origin(property, "", options, settings) + ": " + problem;
  }
  const std::string problem = LocalIpProblem(server.LocalIP());
  if (!problem.empty()) return Origin(property::LocalIP, "", options, settings) + ": " + problem;
  return "";
}

// A spool file's path is IncommingPath followed by its name, so the path is a directory and "/",
// or a directory, "/" and the beginning of each name.
void CheckSpoolPath(SMTPServer& server, const HostOptions& options, SettingsFile* settings,
                    StartCheck& check) {
  std::string path = server.IncommingPath();
  const auto origin = [&] {
    return Origin(property::IncommingPath, Quoted(path), options, settings);
  };
  std::error_code error;
  if (!path.empty() && path.back() != '/' && std::filesystem::is_directory(path, error)) {
    check.warnings.push_back(origin() +
                             " is a directory without its closing \"/\": spool files go into " +
                             Quoted(path + "/"));
    path += '/';
    // For this run: the program's own mend is no reason to write the settings file (which the
    // service may not), and the warning says it again next time.
    const auto put = [&] { server.IncommingPath(path); };
    settings ? settings->PutForThisRun(put) : put();
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    check.refusal = origin() +
                    " names no directory: a spool file's path is IncommingPath followed by its "
                    "name, so give a directory ending with \"/\" (--incomming-path DIR/)";
    return;
  }
  const std::string directory = path.substr(0, slash + 1);
  const std::string problem = DirectoryProblem(directory);
  if (!problem.empty()) {
    check.refusal = origin() + ": the spool directory " + Quoted(directory) + " " + problem;
  }
}

// The file is saved beside the end of its symbolic links.
std::string CheckSettingsDirectory(const SettingsFile& settings) {
  try {
    auto directory = AtomicWriteTarget(settings.File()).parent_path();
    if (directory.empty()) directory = ".";
    const std::string problem = DirectoryProblem(directory.string());
    if (problem.empty()) return "";
    // A directory that is there but read-only matters only to a run that saves.
    struct stat info {};
    const bool there = ::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    if (there && !settings.Changed()) return "";
    return "--settings " + Quoted(settings.File().string()) + ": its directory " +
           Quoted(directory.string()) + " " + problem + ", so the settings could not be saved";
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

NumberLimit ProgramLimit(size_t property) {
  switch (property) {
    case property::ServerPort:
      return {0, 32767, "a port is 0 (the system chooses one) to 32767 (ServerPort is 16 bits)"};
    case property::Timeout:
      return {0, 32, "a timeout is 0 (none) to 32 seconds"};
    default:
      return {INT16_MIN, 31,
              "MaxConnection is the highest slot a session may take, and the slots are 0 to 31 "
              "(32 sessions at once)"};
  }
}

std::string NumberProblem(const std::string& text, const NumberLimit& limit) {
  long long value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || stop != end ||
      (error != std::errc() && error != std::errc::result_out_of_range)) {
    return Quoted(text) + " is not a number";
  }
  if (error == std::errc::result_out_of_range || value > limit.highest) {
    return text + " is more than " + std::to_string(limit.highest) + ": " + limit.why;
  }
  if (value < limit.lowest) {
    return text + " is less than " + std::to_string(limit.lowest) + ": " + limit.why;
  }
  return "";
}

std::string LocalIpProblem(const std::string& text) {
  if (text.empty()) return "";
  // A scope ("fe80::1%eth0") is the system's to check.
  const std::string address = text.substr(0, text.find('%'));
  if (IpAddress::Parse(address)) return "";
  return Quoted(text) +
         " is not an IP address: give a numeric address of this machine (127.0.0.1, ::1), or "
         "none for every local address";
}

StartCheck CheckStart(SMTPServer& server, const HostOptions& options, SettingsFile* settings) {
  StartCheck check;
  check.refusal = CheckNumbers(server, options, settings);
  if (!check.refusal.empty()) return check;
  if (IsTrue(server.SaveMessage()) && !options.maildir) {
    CheckSpoolPath(server, options, settings, check);
    if (!check.refusal.empty()) return check;
  }
  if (settings) check.refusal = CheckSettingsDirectory(*settings);
  return check;
}

}  // namespace smtp::host

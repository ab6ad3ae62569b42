// StartCheck - what the program refuses before it listens although the component would take it:
// values that would fail only at ServerListen in the component's own terms, be used changed
// without a word, or fail at the first message or at exit. The C++ interface keeps taking them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/HostOptions.h"

namespace smtp {
class SMTPServer;
}

namespace smtp::host {

class SettingsFile;

// The values the program takes for a number property, and in plain words why no others.
struct NumberLimit {
  int lowest;
  int highest;
  const char* why;
};
// For ServerPort, Timeout and MaxConnection (their places in the property table).
NumberLimit ProgramLimit(size_t property);
// Why text is no value within limit ("\"abc\" is not a number", "100 is more than 31: ..."); empty
// when it is one.
std::string NumberProblem(const std::string& text, const NumberLimit& limit);
// Why text cannot be a LocalIP to listen on; empty when it can (empty means every address).
std::string LocalIpProblem(const std::string& text);

struct StartCheck {
  std::vector<std::string> warnings;  // for standard error; the run goes on
  std::string refusal;                // why the program must not start; empty when it may
};

// Checks the instance's properties as the settings file and the options left them, where each
// came from named in the refusal. A spool path (when the run spools) must lead into a directory
// that exists and can be written; one naming a directory without its closing "/" is given it for
// the run (a warning says so; settings keep what they held). With settings, the directory the
// file is saved in must exist, and be writable when the run will save.
StartCheck CheckStart(SMTPServer& server, const HostOptions& options, SettingsFile* settings);

}  // namespace smtp::host

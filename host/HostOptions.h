// HostOptions - the smtpserver program's command line: one option per property, and the form of
// its event output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "SMTPServer/types/ClientLimitSettings.h"
#include "SMTPServer/types/EndpointAddress.h"
#include "SMTPServer/types/ListenSettings.h"
#include "SMTPServer/types/TlsSettings.h"
#include "host/PolicyOption.h"

namespace smtp {
class SMTPServer;
}

namespace smtp::host {

// Count prints only Startup and, at Shutdown, how many messages were delivered (for load tests,
// where a line per event would cost more than the server's own work).
enum class EventFormat { Text, Json, Count };

// What the command line asked for; a property left out keeps the default of a new instance, or
// the value saved in the settings file.
struct HostOptions {
  std::optional<int16_t> ServerPort;
  std::optional<std::string> LocalIP;
  std::optional<int16_t> Timeout;
  std::optional<int16_t> MaxConnection;
  std::optional<std::string> IncommingPath;
  bool SaveMessage = false;
  EventFormat events = EventFormat::Text;
  int workers = 1;                          // instances, each on a thread of its own, one port
  int drainTimeout = 0;                     // seconds a SIGUSR1 drain waits at most; 0: no limit
  bool About = false;                       // only the About box, until it is closed
  std::optional<std::string> settingsFile;  // where the settings are read from (see --settings)
  bool checkSettings = false;               // --check-settings: only the file is checked
  std::optional<std::string> maildir;       // the Maildir each message is delivered into
  // TLS: the chains (--tls-cert with --tls-key, or --tls-dir), the mode, TLS required, client
  // certificates, groups and the lowest version. Without a chain, plaintext.
  TlsSettings tls;
  bool Tls() const { return tls.Enabled(); }
  // The load balancers whose connections begin with a PROXY header (addresses or networks).
  std::vector<std::string> proxyFrom;
  // AUTH: logins checked against the user file, or every login accepted (a test sink); the
  // options below need one of them.
  std::optional<std::string> authUsers;
  bool authAny = false;
  bool requireAuth = false;  // no mail without a login
  bool authInClear = false;  // AUTH also in a session that is not encrypted
  bool Auth() const { return authUsers || authAny; }
  // RCPT: only these domains' recipients and the file's are taken (550 for others); without
  // either, every recipient.
  std::vector<std::string> acceptDomains;
  std::optional<std::string> acceptRecipients;
  bool ChoosesRecipients() const { return !acceptDomains.empty() || acceptRecipients; }
  // The limits per client address, in one table for every worker (ClientLimitsOf). Sessions
  // here are each worker's; the host itself (127.0.0.1, ::1) is exempt unless --limit-exempt
  // says otherwise.
  ClientLimitSettings limits = ProgramClientLimits();
  static ClientLimitSettings ProgramClientLimits() {
    ClientLimitSettings limits;
    limits.Exempt = {"127.0.0.1", "::1"};
    return limits;
  }
  // The policy servers asked, in order.
  std::vector<PolicyOption> policies;
  // The server's name in the greeting and the EHLO reply; unset: the machine's name.
  std::optional<std::string> hostname;
  // --metrics: where the metrics and the health check are served (none without it).
  std::optional<EndpointAddress> metrics;
  bool lmtp = false;  // LMTP in place of SMTP
  // --listen unix:PATH, with --listen-mode and --listen-owner (ListenOption.h).
  std::optional<UnixListenAddress> listenUnix;
  std::optional<std::string> listenMode;
  std::optional<std::string> listenOwner;
};

// The settings of the table the workers share: Sessions summed over them.
ClientLimitSettings ClientLimitsOf(const HostOptions& options);

// The machine's name as the system gives it (gethostname), or "localhost" when it gives none.
std::string MachineName();

// The exit code of every command-line error (sysexits' EX_USAGE): apart from 1, a start that
// failed, and 2, standard output that failed.
inline constexpr int kUsageExitCode = 64;

// Either options to run with, or text to print (help on standard output, an error on standard
// error) and the exit code.
struct ParsedCommandLine {
  std::optional<HostOptions> options;
  std::string message;
  int exitCode = 0;
};

ParsedCommandLine ParseCommandLine(int argc, const char* const argv[]);

// Puts the properties that the options give (the others keep their values).
void ApplyOptions(const HostOptions& options, SMTPServer& server);

}  // namespace smtp::host

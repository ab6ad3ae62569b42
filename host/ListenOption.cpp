// ListenOption - reading --listen in the one address syntax, and the checks across options.
#include "host/ListenOption.h"

#include <CLI/CLI.hpp>

#include "SMTPServer/control/PropertyTable.h"
#include "SMTPServer/types/EndpointAddress.h"
#include "host/HostOptions.h"
#include "host/StartCheck.h"

namespace smtp::host {

namespace {
// Why address is no address to listen on; empty when it is one.
std::string ListenProblem(const std::string& text) {
  std::string error;
  const auto address = ParseEndpointAddress(text, &error, /*allowZeroPort=*/true);
  if (!address) return error;
  if (address->Family == EndpointAddress::Kind::Unix) return {};
  if (const std::string problem = LocalIpProblem(address->Host); !problem.empty()) {
    return text + ": " + problem;
  }
  const NumberLimit limit = ProgramLimit(property::ServerPort);
  if (address->Port > limit.highest) {
    return text + ": the port is " + std::to_string(address->Port) + "; " + limit.why;
  }
  return {};
}

void ApplyListen(const std::string& text, HostOptions& options) {
  const EndpointAddress address = *ParseEndpointAddress(text, nullptr, true);
  if (address.Family == EndpointAddress::Kind::Unix) {
    options.listenUnix = UnixListenAddress{address.Path};
    return;
  }
  options.LocalIP = address.Host;
  options.ServerPort = static_cast<int16_t>(address.Port);
}
}  // namespace

std::string ListenModeProblem(const std::string& text) {
  if (text.empty() || text.size() > 4 || text.find_first_not_of("01234567") != std::string::npos) {
    return "\"" + text + "\" is no file mode: octal digits, 0 to 0777 (0660: owner and group)";
  }
  if (std::stoul(text, nullptr, 8) > 0777) return "\"" + text + "\" is more than 0777";
  return {};
}

void AddListenOptions(CLI::App& app, HostOptions& options) {
  app.add_flag("--lmtp", options.lmtp,
               "Speaks LMTP (RFC 2033) instead of SMTP, for an MTA's last hop: LHLO greets (HELO "
               "and EHLO get 500), the replies carry enhanced status codes, and the end of each "
               "message is answered once per accepted recipient, in RCPT order")
      ->group("listen");
  app.add_option_function<std::string>(
         "--listen", [&](const std::string& value) { ApplyListen(value, options); },
         "Where to listen, in the one address syntax: inet:HOST:PORT or inet:[IPv6]:PORT (a "
         "local address and a port, 0 for any free one, as --local-ip and --port give them), or "
         "unix:PATH, a UNIX domain socket (a stale socket file there is replaced, any other "
         "file refuses the start; the file is removed at the end; each client's address is the "
         "path). Not with --port or --local-ip")
      ->type_name("ADDRESS")
      ->check(ListenProblem)
      ->group("listen");
  app.add_option("--listen-mode", options.listenMode,
                 "The UNIX socket file's permission bits, in octal (0660: its owner and group "
                 "may connect); the umask's by default")
      ->type_name("MODE")
      ->check(ListenModeProblem)
      ->group("listen");
  app.add_option("--listen-owner", options.listenOwner,
                 "The UNIX socket file's owner, as USER, USER:GROUP or :GROUP (the program's own "
                 "by default; another user needs the privilege to give it)")
      ->type_name("USER[:GROUP]")
      ->group("listen");
}

void CheckListenOptions(const CLI::App& app, HostOptions& options) {
  if (app.count("--listen") && (app.count("--port") || app.count("--local-ip"))) {
    throw CLI::ValidationError("--listen",
                               "--listen gives the address to listen on: not with --port or "
                               "--local-ip");
  }
  if (!options.listenUnix) {
    if (options.listenMode || options.listenOwner) {
      throw CLI::ValidationError("--listen-mode",
                                 "--listen-mode and --listen-owner are for --listen unix:PATH");
    }
    return;
  }
  if (options.workers > 1) {
    throw CLI::ValidationError("--listen",
                               "--listen unix:PATH is served by one worker: not with --workers " +
                                   std::to_string(options.workers));
  }
  if (options.listenMode)
    options.listenUnix->Mode = static_cast<uint32_t>(std::stoul(*options.listenMode, nullptr, 8));
  if (options.listenOwner) options.listenUnix->Owner = *options.listenOwner;
}

}  // namespace smtp::host

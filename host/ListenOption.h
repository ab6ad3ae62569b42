// ListenOption - the program's options of the settings file's "listen" section: --lmtp,
// --listen ADDRESS and the socket file's --listen-mode and --listen-owner.
#pragma once

#include <optional>
#include <string>

#include "SMTPServer/types/ListenSettings.h"

namespace CLI {
class App;
}

namespace smtp::host {

struct HostOptions;

// Declares --lmtp and the three options of where to listen: inet:HOST:PORT sets options' LocalIP
// and ServerPort (as --local-ip and --port do), unix:PATH options.listenUnix.
void AddListenOptions(CLI::App& app, HostOptions& options);

// After parsing: refuses --listen beside --port or --local-ip, --listen-mode or --listen-owner
// without a UNIX socket, and a UNIX socket with several workers; throws CLI::ValidationError.
void CheckListenOptions(const CLI::App& app, HostOptions& options);

// Why text is no socket file mode (octal, 0 to 0777); empty when it is one.
std::string ListenModeProblem(const std::string& text);

}  // namespace smtp::host

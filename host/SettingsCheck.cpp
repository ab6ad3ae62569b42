// SettingsCheck - each file and property checked in the order a start meets them.
#include "host/SettingsCheck.h"

#include <exception>
#include <optional>

#include "SMTPServer/control/SMTPServer.h"
#include "host/AcceptedRecipients.h"
#include "host/AuthUsers.h"
#include "host/SettingsFile.h"
#include "host/StartCheck.h"
#include "os/AsioPlatform.h"
#include "os/OpenSslCredentials.h"

namespace smtp::host {

// Tries out what a start would load and set, and returns the first refusal as text. The user,
// recipient and certificate files are loaded only to see whether that throws, each in a try of its
// own so that the message names its option; then a server local to this call gets the properties
// and options and goes through CheckStart.
std::string CheckSettings(const HostOptions& options) {
  try {
    if (options.authUsers) AuthUsers::Load(*options.authUsers);
  } catch (const std::exception& e) {
    return "--auth-users: " + std::string(e.what());
  }
  try {
    if (options.ChoosesRecipients()) {
      AcceptedRecipients(options.acceptDomains, options.acceptRecipients);
    }
  } catch (const std::exception& e) {
    return "--accept-recipients: " + std::string(e.what());
  }
  try {
    if (options.Tls()) os::OpenSslCredentials::Load(options.tls);
  } catch (const std::exception& e) {
    return "--tls-cert: " + std::string(e.what());
  }
  try {
    os::AsioPlatform platform;
    SMTPServer server(platform);
    // Declared after the server it is built on, so it is destroyed first.
    std::optional<SettingsFile> settings;
    if (options.settingsFile) {
      settings.emplace(server, *options.settingsFile);
    } else {
      server.UserControl_InitProperties();
    }
    ApplyOptions(options, server);
    const StartCheck check = CheckStart(server, options, settings ? &*settings : nullptr);
    return check.refusal;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace smtp::host

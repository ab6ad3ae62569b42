// SettingsReload - what a settings file read again on SIGHUP changes: the parts the running
// program takes as they are (recipients, limits, policy) and those it cannot change without a
// restart (they keep their values until one).
#pragma once

#include <string>
#include <vector>

#include "host/HostOptions.h"

namespace smtp::host {

struct SettingsChanges {
  std::vector<std::string> applied;      // taken now, by name: "recipients", "limits", "policy"
  std::vector<std::string> needRestart;  // by name: "listen", "workers", "tls", ...
};

// before: the options in use; after: the file and the command line as read now.
SettingsChanges ChangesBetween(const HostOptions& before, const HostOptions& after);

// "settings reloaded from F: limits, policy" and, when some need one, "; needs a restart: ...".
std::string ReloadReport(const std::string& file, const SettingsChanges& changes);

}  // namespace smtp::host

namespace smtp::host {

// Puts into current what changes.applied names from after, so that the next reload compares with
// what is in use.
void Adopt(HostOptions& current, const HostOptions& after, const SettingsChanges& changes);

}  // namespace smtp::host

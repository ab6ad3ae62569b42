// SettingsCheck - --check-settings: what a start with the settings would refuse, found without
// listening, so that an operator can try a file before the service reads it.
#pragma once

#include <string>

#include "host/HostOptions.h"

namespace smtp::host {

// The files the options name (users, recipients, the certificate and key) read as a start reads
// them, and the properties loaded and checked as a worker does; why the program would not start,
// or empty when it would. The command line itself has been read (and its file's keys checked).
std::string CheckSettings(const HostOptions& options);

}  // namespace smtp::host

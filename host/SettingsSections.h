// SettingsSections - the settings file beyond the six properties: every other option of the
// command line is settable there under its section, which is the option's CLI11 group.
//
// An option of group "tls" named --tls-cert is the key "cert" of the object "tls" (the group's
// name, or its singular, and a dash come off the front of the option's name: --limit-sessions
// is "sessions" in "limits"; --require-tls stays "require-tls"); an option named as its group
// (--workers in "workers") may also stand alone at the top: "workers": 4. A flag takes true or
// false, an option whose type name is N (or BITS, SECONDS) a number, one that repeats an array
// (or a single value), any other a string. The command line wins: an option given there
// ignores the file's value. Options of the default group ("Options": the six properties', whose
// keys are the properties' own, and --help, --settings and the like) are not settable here.
#pragma once

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace smtp::host {

// Every section a settings file may hold, whether or not this build has an option in it: a
// section the build lacks is refused as such, not as a misspelling.
inline constexpr std::array<std::string_view, 15> kSettingsSections = {
    "tls",      "auth",   "proxy",  "listen", "events",  "workers",  "maildir", "recipients",
    "delivery", "limits", "policy", "milter", "metrics", "hostname", "shutdown"};

// A settings file that cannot be used: names the file, the line and the key.
class SettingsRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads file (a missing one holds nothing, unless mustExist) after app has parsed the command
// line, checks every key and value, and gives each option not given on the command line the
// file's value, through the option's own checks and callback. Throws SettingsRefusal.
void ApplySettingsSections(CLI::App& app, const std::filesystem::path& file, bool mustExist);

// Whether a file's top-level key is one of the sections (not one of the six properties).
bool IsSettingsSection(std::string_view key);

}  // namespace smtp::host

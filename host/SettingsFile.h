// SettingsFile - the program's saved settings: the instance is loaded from a JSON file at start and
// saved back at exit when a property changed.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "SMTPServer/control/ControlSite.h"
#include "SMTPServer/control/SMTPServer.h"
#include "os/JsonFilePropBag.h"

namespace smtp::host {

class SettingsFile final : public ControlSite {
 public:
  // Loads server from File when it exists, else gives it the defaults, and becomes its site, so
  // that every later put counts as a change. Fails with an SMTPError naming the file. Keys other
  // than the properties' are the sections of the other options (see SettingsSections, which
  // has refused every key that is neither when the command line was read).
  SettingsFile(SMTPServer& server, std::filesystem::path File, ControlSite* next = nullptr);
  ~SettingsFile() override;
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  void PropertyChanged(std::string_view PropertyName) override;

  // Runs puts, whose values hold for this run only: the save writes the values the properties
  // had before (--maildir's spool path and SaveMessage, which a later run must not spool by).
  void PutForThisRun(const std::function<void()>& puts);

  // Writes the properties into the file if any changed since the load, unless the file holds
  // sections: a file the operator wrote is never rewritten (its order, its other keys); true
  // when it saved.
  bool SaveIfChanged();

  bool Loaded() const { return bag_.FileExisted(); }
  // Whether SaveIfChanged would write the file now.
  bool Changed() const { return changed_ && !sections_; }
  const std::filesystem::path& File() const { return bag_.File(); }

 private:
  bool HasSections() const;

  SMTPServer& server_;
  JsonFilePropBag bag_;
  ControlSite* next_;
  bool changed_ = false;
  bool sections_ = false;                  // the file holds more than the six properties
  PropBag* before_ = nullptr;              // while PutForThisRun runs: the values before it
  std::map<std::string, Variant> saveAs_;  // what the save writes for the run's own puts
};

}  // namespace smtp::host

// SettingsFile - the program's saved settings: the instance is loaded from a JSON file at start and
// saved back at exit when a property changed.
#pragma once

#include <filesystem>
#include <string_view>

#include "SMTPServer/control/ControlSite.h"
#include "SMTPServer/control/SMTPServer.h"
#include "os/JsonFilePropBag.h"

namespace smtp::host {

class SettingsFile final : public ControlSite {
 public:
  // Loads server from File when it exists, else gives it the defaults, and becomes its site, so
  // that every later put counts as a change. Fails with an SMTPError naming the file.
  SettingsFile(SMTPServer& server, std::filesystem::path File, ControlSite* next = nullptr);
  ~SettingsFile() override;
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

  void PropertyChanged(std::string_view PropertyName) override;

  // Writes the properties into the file if any changed since the load; true when it saved.
  bool SaveIfChanged();

  bool Loaded() const { return bag_.FileExisted(); }
  const std::filesystem::path& File() const { return bag_.File(); }

 private:
  SMTPServer& server_;
  JsonFilePropBag bag_;
  ControlSite* next_;
  bool changed_ = false;
};

}  // namespace smtp::host

// SettingsFile - load at start, save at exit when changed.
#include "host/SettingsFile.h"

#include <string>

namespace smtp::host {

SettingsFile::SettingsFile(SMTPServer& server, std::filesystem::path File, ControlSite* next)
    : server_(server), bag_(std::move(File)), next_(next) {
  if (!bag_.FileExisted()) {
    server_.UserControl_InitProperties();
  } else {
    try {
      server_.UserControl_ReadProperties(bag_);
    } catch (const SMTPError& e) {
      // The store's own errors name the file already; a value that does not coerce does not.
      std::string what = e.what();
      if (what.find(bag_.File().string()) != std::string::npos) throw;
      throw SMTPError(e.Number(), "Settings file \"" + bag_.File().string() + "\": " + what);
    }
  }
  server_.SetSite(this);
}

SettingsFile::~SettingsFile() {
  server_.SetSite(next_);
}

void SettingsFile::PropertyChanged(std::string_view PropertyName) {
  changed_ = true;
  if (next_) next_->PropertyChanged(PropertyName);
}

bool SettingsFile::SaveIfChanged() {
  if (!changed_) return false;
  server_.UserControl_WriteProperties(bag_);
  bag_.Save();
  changed_ = false;
  return true;
}

}  // namespace smtp::host

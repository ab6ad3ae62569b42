// SettingsFile - load at start, save at exit when changed.
#include "host/SettingsFile.h"

#include <string>
#include <vector>

#include "SMTPServer/control/MemoryPropBag.h"
#include "SMTPServer/control/PropertyTable.h"

namespace smtp::host {

namespace {
const PropertyInfo* FindProperty(std::string_view name) {
  for (const auto& property : PropertyTable) {
    if (property.Name == name) return &property;
  }
  return nullptr;
}
}  // namespace

SettingsFile::SettingsFile(SMTPServer& server, std::filesystem::path File, ControlSite* next)
    : server_(server), bag_(std::move(File)), next_(next) {
  if (!bag_.FileExisted()) {
    server_.UserControl_InitProperties();
  } else {
    sections_ = HasSections();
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

bool SettingsFile::HasSections() const {
  for (const std::string& key : bag_.Keys()) {
    if (!FindProperty(key)) return true;
  }
  return false;
}

void SettingsFile::PropertyChanged(std::string_view PropertyName) {
  if (before_) {
    // The value before the run's first put of it is what the save keeps.
    const std::string name(PropertyName);
    if (!saveAs_.count(name)) saveAs_.emplace(name, before_->Read(name, Variant()));
  } else {
    changed_ = true;
    saveAs_.erase(std::string(PropertyName));  // put for good now
  }
  if (next_) next_->PropertyChanged(PropertyName);
}

void SettingsFile::PutForThisRun(const std::function<void()>& puts) {
  MemoryPropBag before;
  server_.UserControl_WriteProperties(before);
  before_ = &before;
  try {
    puts();
  } catch (...) {
    before_ = nullptr;
    throw;
  }
  before_ = nullptr;
}

bool SettingsFile::SaveIfChanged() {
  if (!Changed()) return false;
  server_.UserControl_WriteProperties(bag_);
  for (const auto& [name, value] : saveAs_) {
    bag_.Write(name, value, FindProperty(name)->DefaultValue());
  }
  bag_.Save();
  changed_ = false;
  return true;
}

}  // namespace smtp::host

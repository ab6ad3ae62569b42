// JsonRegistry - the registry of this layer, kept in a JSON file: an object whose members are the
// keys, each an object of named text values.
//
// Where the file is: $SMTPSERVER_REGISTRY when set (a test's temporary file), else
// $XDG_CONFIG_HOME/smtpserver/registry.json, else ~/.config/smtpserver/registry.json.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "SMTPServer/control/Registration.h"

namespace smtp {

class JsonRegistry final : public Registry {
 public:
  // Loads File when it exists; fails with an SMTPError (FileError) naming the file when it cannot
  // be read or is not a registry (an object of objects of strings).
  explicit JsonRegistry(std::filesystem::path File);

  void SetValue(const std::string& key, const std::string& name, const std::string& value) override;
  void DeleteValue(const std::string& key, const std::string& name) override;

  // Replaces the file atomically, creating its directory; with no key left the file goes, so
  // registering and unregistering where there was no registry leaves none.
  void Save() const;

  static std::filesystem::path DefaultFile();

 private:
  std::filesystem::path file_;
  std::map<std::string, std::map<std::string, std::string>> keys_;
};

}  // namespace smtp

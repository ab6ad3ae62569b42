// JsonRegistry - reading, changing and atomically replacing the registry file.
#include "module/JsonRegistry.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "SMTPServer/types/SMTPError.h"
#include "os/AtomicFile.h"

namespace smtp {
namespace {

[[noreturn]] void Refuse(const std::filesystem::path& file, const std::string& why) {
  throw SMTPError(ErrorNumber::FileError, "registry " + file.string() + ": " + why);
}

}  // namespace

JsonRegistry::JsonRegistry(std::filesystem::path File) : file_(std::move(File)) {
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    // A file that exists but does not open is refused, since starting empty would let a later Save
    // replace the keys it holds. Only a missing file counts as an empty registry.
    if (std::filesystem::exists(file_)) Refuse(file_, "cannot be read");
    return;
  }
  nlohmann::json document;
  try {
    // An empty file is a parse error too, so it is refused rather than taken as a registry without
    // keys.
    document = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    Refuse(file_, std::string("is not valid JSON: ") + e.what());
  }
  if (!document.is_object()) Refuse(file_, "is not a JSON object");
  for (const auto& [key, values] : document.items()) {
    if (!values.is_object()) Refuse(file_, "key \"" + key + "\" is not an object of values");
    for (const auto& [name, value] : values.items()) {
      if (!value.is_string()) Refuse(file_, "value \"" + name + "\" of \"" + key + "\" is no text");
      // The key is made with its first value, so a key with an empty object is not kept and the
      // next Save drops it.
      keys_[key][name] = value.get<std::string>();
    }
  }
}

void JsonRegistry::SetValue(const std::string& key, const std::string& name,
                            const std::string& value) {
  keys_[key][name] = value;
}

void JsonRegistry::DeleteValue(const std::string& key, const std::string& name) {
  auto it = keys_.find(key);
  if (it == keys_.end()) return;
  it->second.erase(name);
  // No key stays without values, because Save removes the file only when keys_ itself is empty.
  if (it->second.empty()) keys_.erase(it);
}

void JsonRegistry::Save() const {
  std::error_code ec;
  if (keys_.empty()) {
    // Removing a file that is not there sets no error, so saving an empty registry twice succeeds.
    std::filesystem::remove(file_, ec);
    if (ec) Refuse(file_, "cannot be removed: " + ec.message());
    return;
  }
  // A bare file name has no parent path, hence no directory to make.
  if (file_.has_parent_path()) {
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec) Refuse(file_, "its directory cannot be made: " + ec.message());
  }
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [key, values] : keys_) document[key] = values;
  WriteFileAtomically(file_, document.dump(2) + "\n");
}

std::filesystem::path JsonRegistry::DefaultFile() {
  // A variable set to empty text counts as unset: with XDG_CONFIG_HOME empty and HOME=/home/u the
  // result is /home/u/.config/smtpserver/registry.json. This first variable names the file itself,
  // the other two a directory.
  if (const char* chosen = std::getenv("SMTPSERVER_REGISTRY"); chosen && *chosen) return chosen;
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    config = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    config = std::filesystem::path(home) / ".config";
  } else {
    throw SMTPError(ErrorNumber::FileError,
                    "no place for the registry: set SMTPSERVER_REGISTRY, XDG_CONFIG_HOME or HOME");
  }
  return config / "smtpserver" / "registry.json";
}

}  // namespace smtp

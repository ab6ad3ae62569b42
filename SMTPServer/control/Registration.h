// Registration - what registering the module records about the control, in a registry of keys
// holding named text values, and how unregistering takes exactly that away again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace smtp {

// Keys are paths with "/" between their parts; a value's name "" is the key's default value.
class Registry {
 public:
  virtual ~Registry() = default;
  virtual void SetValue(const std::string& key, const std::string& name,
                        const std::string& value) = 0;
  // Removes the value if present; a key left with no value goes too.
  virtual void DeleteValue(const std::string& key, const std::string& name) = 0;
};

struct RegistryValue {
  std::string key;
  std::string name;
  std::string value;
  bool operator==(const RegistryValue&) const = default;
};

inline constexpr const char* ProgId = "Quennick.SMTPServer";
// Recompose on resize, cannot link inside, inside-out, activate when visible, invisible at run
// time, no UI activation, set client site first.
inline constexpr uint32_t MiscStatus = 0x24591;
inline constexpr int ToolboxBitmapId = 30000;

// Everything registration records for the module at modulePath.
std::vector<RegistryValue> RegistrationValues(const std::string& modulePath);

// Both fail with SMTPError (FileError) when the registry refuses a change; unregistering takes
// away only values registration writes, whatever else the registry holds.
void RegisterServer(Registry& registry, const std::string& modulePath);
void UnregisterServer(Registry& registry);

}  // namespace smtp

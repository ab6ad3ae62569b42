// MemoryPropBag - a property store held in memory, for hosts that keep settings their own way.
//
// It either keeps every value written or leaves out those equal to their defaults, as stores
// may; the component loads the same instance back from either.
#pragma once

#include <map>
#include <string>

#include "SMTPServer/control/PropBag.h"

namespace smtp {

class MemoryPropBag final : public PropBag {
 public:
  // Whether Write keeps a value equal to its default, or leaves it out as a saving host may.
  enum class Defaults { Keep, LeaveOut };
  explicit MemoryPropBag(Defaults defaults = Defaults::Keep) : defaults_(defaults) {}

  Variant Read(const std::string& Name, const Variant& DefaultValue) override;
  void Write(const std::string& Name, const Variant& Value, const Variant& DefaultValue) override;

  // The entries as stored, for a host to keep or inspect.
  const std::map<std::string, Variant>& Entries() const { return entries_; }
  // Puts an entry directly, as a host restoring its saved data would.
  void Set(const std::string& Name, const Variant& Value) { entries_[Name] = Value; }

  // Whether a store would count Value as its default: numbers and Booleans by numeric value (so
  // Boolean False equals the integer 0), text by its characters, Empty only Empty.
  static bool EqualsDefault(const Variant& Value, const Variant& DefaultValue);

 private:
  Defaults defaults_;
  std::map<std::string, Variant> entries_;
};

}  // namespace smtp

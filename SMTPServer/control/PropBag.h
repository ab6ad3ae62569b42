// PropBag - the host's property store, in which the component saves and restores its settings.
//
// Both operations take the property's default: a store may leave out a value equal to it,
// because reading the missing key gives that default back.
#pragma once

#include <string>

#include "SMTPServer/types/Variant.h"

namespace smtp {

class PropBag {
 public:
  virtual ~PropBag() = default;
  // The value stored under Name, or DefaultValue when the store has none.
  virtual Variant Read(const std::string& Name, const Variant& DefaultValue) = 0;
  // Records Value under Name; a store may leave it out when it equals DefaultValue.
  virtual void Write(const std::string& Name, const Variant& Value,
                     const Variant& DefaultValue) = 0;
};

}  // namespace smtp

// MemoryPropBag - entries in a map; defaults left out on request.
#include "SMTPServer/control/MemoryPropBag.h"

namespace smtp {

Variant MemoryPropBag::Read(const std::string& Name, const Variant& DefaultValue) {
  auto entry = entries_.find(Name);
  return entry == entries_.end() ? DefaultValue : entry->second;
}

void MemoryPropBag::Write(const std::string& Name, const Variant& Value,
                          const Variant& DefaultValue) {
  // A value left out must not hide one written before under the same key.
  if (defaults_ == Defaults::LeaveOut && EqualsDefault(Value, DefaultValue)) {
    entries_.erase(Name);
    return;
  }
  entries_[Name] = Value;
}

bool MemoryPropBag::EqualsDefault(const Variant& Value, const Variant& DefaultValue) {
  auto isText = [](const Variant& v) { return v.Type() == VarType::String; };
  if (Value.IsEmpty() || DefaultValue.IsEmpty()) return Value.IsEmpty() && DefaultValue.IsEmpty();
  if (isText(Value) || isText(DefaultValue)) {
    return isText(Value) && isText(DefaultValue) &&
           *Value.StringValue() == *DefaultValue.StringValue();
  }
  // Both are numbers or Booleans, which coerce to Double without loss or failure.
  return Value.ToDouble() == DefaultValue.ToDouble();
}

}  // namespace smtp

// PropertyPersistence - saving and restoring the six properties in the host's property store.
//
// Six keys, named as the properties and handled in the property table's order. Each default is
// given alike to UserControl_InitProperties, to the read and to the write, so a store that leaves
// out defaults loads the same instance back as one that keeps every value.
#include "SMTPServer/control/PropBag.h"
#include "SMTPServer/control/PropertyTable.h"
#include "SMTPServer/control/SMTPServerImpl.h"

namespace smtp {
namespace {

std::string Shown(const Variant& value) {
  if (value.Type() == VarType::String) return "\"" + value.ToString() + "\"";
  if (value.IsEmpty()) return "(empty)";
  return value.ToString();
}

// Reads one key and coerces it to its field's type; a value that does not coerce ends the load
// here, naming the key and what was found under it.
template <typename Field>
Field ReadKey(PropBag& bag, const std::string& key, const Variant& defaultValue,
              Field (Variant::*coerce)() const) {
  Variant value = bag.Read(key, defaultValue);
  try {
    return (value.*coerce)();
  } catch (const SMTPError& e) {
    throw SMTPError(e.Number(), "Saved property \"" + key + "\" = " + Shown(value) +
                                    " cannot be loaded: " + e.Description());
  }
}

}  // namespace

void SMTPServer::UserControl_InitProperties() {
  CheckThread();
  auto& p = impl_->props;
  for (const PropertyInfo& property : PropertyTable) {
    if (property.IsText()) {
      property.Text(p) = std::get<std::string_view>(property.Default);
    } else {
      property.Number(p) = std::get<int16_t>(property.Default);
    }
  }
}

void SMTPServer::UserControl_ReadProperties(PropBag& PropBag) {
  CheckThread();
  auto& p = impl_->props;
  for (const PropertyInfo& property : PropertyTable) {
    const std::string key(property.Name);
    const Variant defaultValue = property.DefaultValue();
    if (property.IsText()) {
      property.Text(p) = ReadKey(PropBag, key, defaultValue, &Variant::ToString);
    } else {
      property.Number(p) = ReadKey(
          PropBag, key, defaultValue,
          property.Type == ElementType::Boolean ? &Variant::ToBoolean : &Variant::ToInteger);
    }
  }
}

void SMTPServer::UserControl_WriteProperties(PropBag& PropBag) {
  CheckThread();
  const auto& p = impl_->props;
  for (const PropertyInfo& property : PropertyTable) {
    Variant value;
    if (property.IsText()) {
      value = Variant(property.Text(p));
    } else if (property.Type == ElementType::Boolean) {
      // Saved as the Boolean it acts as: only -1 counts as True, so a stored 1 is saved as False.
      value = Variant::Boolean(IsTrue(property.Number(p)));
    } else {
      value = Variant::Integer(property.Number(p));
    }
    PropBag.Write(std::string(property.Name), value, property.DefaultValue());
  }
}

}  // namespace smtp

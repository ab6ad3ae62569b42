// PropertyPersistence - saving and restoring the six properties in the host's property store.
//
// Six keys, named as the properties and handled in one fixed order. Each default is given alike to
// UserControl_InitProperties, to the read and to the write, so a store that leaves out defaults
// loads the same instance back as one that keeps every value.
#include "SMTPServer/control/PropBag.h"
#include "SMTPServer/control/SMTPServerImpl.h"

namespace smtp {
namespace {

constexpr int16_t DefaultServerPort = 25;
constexpr int16_t DefaultTimeout = 20;
constexpr const char* DefaultIncommingPath = "C:\\";
constexpr int16_t DefaultMaxConnection = 16;
// Given to the store as an integer, not a Boolean: a store comparing by value still treats a
// saved False as the default.
constexpr int16_t DefaultSaveMessage = 0;
constexpr const char* DefaultLocalIP = "";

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
  p.ServerPort = DefaultServerPort;
  p.Timeout = DefaultTimeout;
  p.IncommingPath = DefaultIncommingPath;
  p.MaxConnection = DefaultMaxConnection;
  p.SaveMessage = DefaultSaveMessage;
  p.LocalIP = DefaultLocalIP;
}

void SMTPServer::UserControl_ReadProperties(PropBag& PropBag) {
  CheckThread();
  auto& p = impl_->props;
  p.ServerPort =
      ReadKey(PropBag, "ServerPort", Variant::Integer(DefaultServerPort), &Variant::ToInteger);
  p.Timeout = ReadKey(PropBag, "Timeout", Variant::Integer(DefaultTimeout), &Variant::ToInteger);
  p.IncommingPath =
      ReadKey(PropBag, "IncommingPath", Variant(DefaultIncommingPath), &Variant::ToString);
  p.MaxConnection = ReadKey(PropBag, "MaxConnection", Variant::Integer(DefaultMaxConnection),
                            &Variant::ToInteger);
  p.SaveMessage =
      ReadKey(PropBag, "SaveMessage", Variant::Integer(DefaultSaveMessage), &Variant::ToBoolean);
  p.LocalIP = ReadKey(PropBag, "LocalIP", Variant(DefaultLocalIP), &Variant::ToString);
}

void SMTPServer::UserControl_WriteProperties(PropBag& PropBag) {
  CheckThread();
  const auto& p = impl_->props;
  PropBag.Write("ServerPort", Variant::Integer(p.ServerPort), Variant::Integer(DefaultServerPort));
  PropBag.Write("Timeout", Variant::Integer(p.Timeout), Variant::Integer(DefaultTimeout));
  PropBag.Write("IncommingPath", Variant(p.IncommingPath), Variant(DefaultIncommingPath));
  PropBag.Write("MaxConnection", Variant::Integer(p.MaxConnection),
                Variant::Integer(DefaultMaxConnection));
  // Saved as the Boolean it acts as: only -1 counts as True, so a stored 1 is saved as False.
  PropBag.Write("SaveMessage", Variant::Boolean(IsTrue(p.SaveMessage)),
                Variant::Integer(DefaultSaveMessage));
  PropBag.Write("LocalIP", Variant(p.LocalIP), Variant(DefaultLocalIP));
}

}  // namespace smtp

// TypeLibrary - the library's contents and the lookups hosts make in it.
#include "SMTPServer/control/TypeLibrary.h"

#include <array>
#include <string>

#include "SMTPServer/control/PropertyTable.h"
#include "SMTPServer/types/NoCase.h"

namespace smtp {
namespace {

using enum ElementType;

Member Get(std::string_view name, DispId id, ElementType type) {
  return {name, id, InvokeKind::PropertyGet, type, {}};
}
// A put takes the value as its one parameter, named "New_" and the property.
Member Put(std::string_view name, std::string_view param, DispId id, ElementType type) {
  return {name, id, InvokeKind::PropertyPut, type, {{param, type, false}}};
}
Member Method(std::string_view name, DispId id) {
  return {name, id, InvokeKind::Method, Void, {}};
}
Member Event(std::string_view name, DispId id, std::vector<Parameter> params) {
  return {name, id, InvokeKind::Method, Void, std::move(params)};
}

// Members in the order of the default interface: the two methods, then each property's get and
// put in the property table's order, with ShowAbout before the last of them, as it was added.
TypeInfo MakeServerInterface() {
  // A put's parameter: "New_" and the property's name.
  static const auto params = [] {
    std::array<std::string, PropertyTable.size()> names;
    for (size_t i = 0; i < names.size(); ++i)
      names[i] = "New_" + std::string(PropertyTable[i].Name);
    return names;
  }();
  std::vector<Member> members{Method("ServerListen", dispid::ServerListen),
                              Method("ServerClose", dispid::ServerClose)};
  for (size_t i = 0; i < PropertyTable.size(); ++i) {
    const PropertyInfo& property = PropertyTable[i];
    if (i == property::LocalIP) members.push_back(Method("ShowAbout", dispid::ShowAbout));
    members.push_back(Get(property.Name, property.Id, property.Type));
    members.push_back(Put(property.Name, params[i], property.Id, property.Type));
  }
  return {"_SMTPServer",
          InterfaceId,
          TypeKind::Interface,
          typeflags::Hidden | typeflags::Dual | typeflags::NonExtensible |
              typeflags::OleAutomation | typeflags::Dispatchable,
          std::move(members),
          {}};
}

// Every event parameter is by reference.
TypeInfo MakeServerEvents() {
  return {
      "__SMTPServer",
      EventsId,
      TypeKind::Dispatch,
      typeflags::Hidden | typeflags::NonExtensible | typeflags::Dispatchable,
      {
          Event("NewMailFile", dispid::NewMailFile, {{"FileName", String, true}}),
          Event("NewMailData", dispid::NewMailData,
                {{"MsgFrom", Variant, true}, {"MsgTo", Variant, true}, {"MsgBody", String, true}}),
          Event("Startup", dispid::Startup, {}),
          Event("Shutdown", dispid::Shutdown, {}),
          Event("Connections", dispid::Connections, {{"Sessions", Integer, true}}),
      },
      {}};
}

// A control that hosts create through the module's factory, not a creatable class.
TypeInfo MakeServerClass() {
  return {"SMTPServer",
          ClassId,
          TypeKind::CoClass,
          typeflags::Control,
          {},
          {{"_SMTPServer", implflags::Default},
           {"__SMTPServer", implflags::Default | implflags::Source}}};
}

TypeLibrary MakeLibrary() {
  return {"Quennick",
          LibraryId,
          1,
          0,
          0,
          libflags::Control,
          "Zarvel SMTP Server OCX",
          {{"stdole2", StdOleId, 2, 0}},
          {MakeServerInterface(), MakeServerClass(), MakeServerEvents()}};
}

}  // namespace

const Member* TypeInfo::Find(DispId id, InvokeKind kind) const {
  for (const auto& m : Members) {
    if (m.Id == id && m.Kind == kind) return &m;
  }
  return nullptr;
}

const Member* TypeInfo::Find(DispId id) const {
  for (const auto& m : Members) {
    if (m.Id == id) return &m;
  }
  return nullptr;
}

std::optional<DispId> TypeInfo::IdOfName(std::string_view name) const {
  for (const auto& m : Members) {
    if (EqualsNoCase(m.Name, name)) return m.Id;
  }
  return std::nullopt;
}

std::vector<std::string_view> TypeInfo::Names(DispId id) const {
  // A property's put names its parameter; a get has none, so prefer the put when both exist.
  const Member* member = Find(id, InvokeKind::PropertyPut);
  if (!member) member = Find(id);
  if (!member) return {};
  std::vector<std::string_view> names{member->Name};
  for (const auto& p : member->Params) names.push_back(p.Name);
  return names;
}

const TypeInfo* TypeLibrary::FindType(std::string_view name) const {
  for (const auto& t : Types) {
    if (EqualsNoCase(t.Name, name)) return &t;
  }
  return nullptr;
}

const TypeInfo* TypeLibrary::FindType(const Guid& id) const {
  for (const auto& t : Types) {
    if (t.Id == id) return &t;
  }
  return nullptr;
}

const TypeLibrary& QuennickLibrary() {
  static const TypeLibrary library = MakeLibrary();
  return library;
}

const TypeInfo& ServerInterface() {
  return QuennickLibrary().Types[0];
}
const TypeInfo& ServerEvents() {
  return QuennickLibrary().Types[2];
}

}  // namespace smtp

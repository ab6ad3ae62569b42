// TypeLibrary - the description of the component that hosts read at run time: the library, its
// class, its default interface and its event interface, with names, dispatch ids, kinds and types.
//
// Names are looked up without regard to case, as automation does. Everything here is constant.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "SMTPServer/control/Guid.h"

namespace smtp {

using DispId = int32_t;

// The four identifiers of ours, fixed for all builds.
inline constexpr Guid LibraryId{
    0x6C621294, 0xB635, 0x4526, {0x9B, 0xC0, 0x08, 0xA2, 0x19, 0x83, 0xDC, 0xD7}};
inline constexpr Guid ClassId{
    0x940B161C, 0x6B9D, 0x453D, {0x9F, 0xE8, 0x06, 0x38, 0x65, 0xBB, 0x7F, 0x03}};
inline constexpr Guid InterfaceId{
    0x827CB247, 0xDFC4, 0x4636, {0xBD, 0xED, 0x8A, 0x73, 0x91, 0x92, 0x16, 0x0E}};
inline constexpr Guid EventsId{
    0x138BD95C, 0x3536, 0x4F18, {0x80, 0x41, 0xBA, 0x08, 0xB1, 0x3E, 0xB2, 0x27}};

// The standard automation library that ours refers to.
inline constexpr Guid StdOleId{
    0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// How a member is reached; the values combine as flags in an invoke.
enum class InvokeKind : uint16_t { Method = 1, PropertyGet = 2, PropertyPut = 4 };

// Types of values and parameters, numbered as automation numbers them.
enum class ElementType : uint16_t {
  Integer = 2,  // 16-bit signed
  Long = 3,     // 32-bit signed
  Double = 5,
  String = 8,
  Boolean = 11,  // 16-bit, True -1
  Variant = 12,
  Void = 24,  // a method's missing result
};

enum class TypeKind : uint16_t { Interface = 3, Dispatch = 4, CoClass = 5 };

namespace typeflags {
inline constexpr uint16_t CanCreate = 0x2;
inline constexpr uint16_t Hidden = 0x10;
inline constexpr uint16_t Control = 0x20;
inline constexpr uint16_t Dual = 0x40;
inline constexpr uint16_t NonExtensible = 0x80;
inline constexpr uint16_t OleAutomation = 0x100;
inline constexpr uint16_t Dispatchable = 0x1000;
}  // namespace typeflags

namespace libflags {
inline constexpr uint16_t Control = 0x2;
}  // namespace libflags

// How a class uses an interface.
namespace implflags {
inline constexpr uint16_t Default = 0x1;
inline constexpr uint16_t Source = 0x2;
}  // namespace implflags

struct Parameter {
  std::string_view Name;
  ElementType Type;
  bool ByRef;
};

struct Member {
  std::string_view Name;
  DispId Id;
  InvokeKind Kind;
  ElementType Type;  // a property's value; Void for a method or an event
  std::vector<Parameter> Params;
};

struct ImplementedType {
  std::string_view Name;
  uint16_t Flags;  // implflags
};

struct TypeInfo {
  std::string_view Name;
  Guid Id;
  TypeKind Kind;
  uint16_t Flags;                           // typeflags
  std::vector<Member> Members;              // interfaces, in their order
  std::vector<ImplementedType> Implements;  // a class's interfaces

  // The member with this id and kind, if any.
  const Member* Find(DispId id, InvokeKind kind) const;
  // The first member with this id, of whatever kind.
  const Member* Find(DispId id) const;
  // The id of a member named so, compared without regard to case.
  std::optional<DispId> IdOfName(std::string_view name) const;
  // The member's name followed by its parameters' names; empty for an unknown id.
  std::vector<std::string_view> Names(DispId id) const;
};

struct LibraryReference {
  std::string_view Name;
  Guid Id;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
};

struct TypeLibrary {
  std::string_view Name;
  Guid Id;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t Locale;
  uint16_t Flags;  // libflags
  std::string_view HelpString;
  std::vector<LibraryReference> References;
  std::vector<TypeInfo> Types;

  // The type named so, compared without regard to case.
  const TypeInfo* FindType(std::string_view name) const;
  const TypeInfo* FindType(const Guid& id) const;
};

// The component's library, built once.
const TypeLibrary& QuennickLibrary();
// Its default interface and its event interface.
const TypeInfo& ServerInterface();
const TypeInfo& ServerEvents();

// Dispatch ids of the default interface.
namespace dispid {
inline constexpr DispId LocalIP = 0x68030000;
inline constexpr DispId SaveMessage = 0x68030001;
inline constexpr DispId MaxConnection = 0x68030002;
inline constexpr DispId IncommingPath = 0x68030003;
inline constexpr DispId Timeout = 0x68030004;
inline constexpr DispId ServerPort = 0x68030005;
inline constexpr DispId ServerListen = 0x60030015;
inline constexpr DispId ServerClose = 0x60030016;
inline constexpr DispId ShowAbout = 0x6003001A;

// Events.
inline constexpr DispId NewMailFile = 1;
inline constexpr DispId NewMailData = 2;
inline constexpr DispId Startup = 3;
inline constexpr DispId Shutdown = 4;
inline constexpr DispId Connections = 5;
}  // namespace dispid

}  // namespace smtp

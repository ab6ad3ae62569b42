// PropertyTable - the six properties in one place: each one's name, dispatch id, type, default
// and the instance field behind it.
//
// Dispatch, the saved keys and their defaults, the default interface's members and the host
// program's options are all made from it. Its order is the saved keys' and the interface's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "SMTPServer/control/TypeLibrary.h"
#include "SMTPServer/types/Int16.h"
#include "SMTPServer/types/Properties.h"
#include "SMTPServer/types/Variant.h"

namespace smtp {

struct PropertyInfo {
  std::string_view Name;  // also its saved key
  DispId Id;
  ElementType Type;  // Integer, Boolean (a VBool field) or String
  std::variant<int16_t, std::string_view> Default;
  std::variant<int16_t Properties::*, std::string Properties::*> Field;

  constexpr bool IsText() const { return Type == ElementType::String; }
  int16_t& Number(Properties& props) const { return props.*std::get<0>(Field); }
  int16_t Number(const Properties& props) const { return props.*std::get<0>(Field); }
  std::string& Text(Properties& props) const { return props.*std::get<1>(Field); }
  const std::string& Text(const Properties& props) const { return props.*std::get<1>(Field); }
  // The default as a store is given it: a number as an Integer, the Boolean's too, so that a
  // store comparing by value still treats a saved False as the default.
  Variant DefaultValue() const {
    if (IsText()) return Variant(std::string(std::get<1>(Default)));
    return Variant::Integer(std::get<0>(Default));
  }
};

inline constexpr std::array<PropertyInfo, 6> PropertyTable{{
    {"ServerPort", dispid::ServerPort, ElementType::Integer, int16_t{25}, &Properties::ServerPort},
    {"Timeout", dispid::Timeout, ElementType::Integer, int16_t{20}, &Properties::Timeout},
    {"IncommingPath", dispid::IncommingPath, ElementType::String, std::string_view("C:\\"),
     &Properties::IncommingPath},
    {"MaxConnection", dispid::MaxConnection, ElementType::Integer, int16_t{16},
     &Properties::MaxConnection},
    {"SaveMessage", dispid::SaveMessage, ElementType::Boolean, False, &Properties::SaveMessage},
    {"LocalIP", dispid::LocalIP, ElementType::String, std::string_view(""), &Properties::LocalIP},
}};

// Each property's place in the table.
namespace property {
inline constexpr size_t ServerPort = 0;
inline constexpr size_t Timeout = 1;
inline constexpr size_t IncommingPath = 2;
inline constexpr size_t MaxConnection = 3;
inline constexpr size_t SaveMessage = 4;
inline constexpr size_t LocalIP = 5;
}  // namespace property

// The entry with this dispatch id; null for a method or an unknown id.
constexpr const PropertyInfo* FindProperty(DispId id) {
  for (const auto& entry : PropertyTable) {
    if (entry.Id == id) return &entry;
  }
  return nullptr;
}

// Each entry's field and default hold its type.
constexpr bool EntriesAgree() {
  for (const auto& entry : PropertyTable) {
    const size_t kind = entry.IsText() ? 1 : 0;
    if (entry.Field.index() != kind || entry.Default.index() != kind) return false;
  }
  return true;
}
static_assert(EntriesAgree());
static_assert(PropertyTable[property::ServerPort].Id == dispid::ServerPort &&
              PropertyTable[property::Timeout].Id == dispid::Timeout &&
              PropertyTable[property::IncommingPath].Id == dispid::IncommingPath &&
              PropertyTable[property::MaxConnection].Id == dispid::MaxConnection &&
              PropertyTable[property::SaveMessage].Id == dispid::SaveMessage &&
              PropertyTable[property::LocalIP].Id == dispid::LocalIP);

}  // namespace smtp

// VersionInfo - the module's version data, as installers and hosts read it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace smtp::version {

inline constexpr std::string_view FileVersion = "1.00.0012";
inline constexpr std::string_view ProductVersion = "1.00.0012";
inline constexpr std::array<uint16_t, 4> Numbers = {1, 0, 0, 12};
inline constexpr std::string_view LanguageBlock = "040904B0";  // US English, Unicode
inline constexpr std::string_view FileDescription = "Zarvel SMTP Server OCX";  // the help string
inline constexpr std::string_view ProductName = "Quennick SMTP Server";
inline constexpr std::string_view CompanyName = "Quennick";
inline constexpr std::string_view LegalCopyright = "";
inline constexpr std::string_view Comments = "Embeddable SMTP receiving server control";
// Its presence tells installers that the module registers itself; its value is empty.
inline constexpr std::string_view SelfRegister = "OLESelfRegister";

}  // namespace smtp::version

// Contact - the address the greeting and the About box name.
#pragma once

#include <string_view>

namespace smtp::resources {

inline constexpr std::string_view ContactAddress = "mail@smtp.invalid";

}  // namespace smtp::resources

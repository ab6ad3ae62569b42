// SMTPAboutFormLayout - the About box as designed.
#pragma once

#include <string_view>

#include "SMTPServer/resources/FormLayout.h"

namespace smtp::resources {

inline constexpr std::string_view AuthorLine = "By the SMTPServer team";
inline constexpr std::string_view WebLine = "https://smtpserver.invalid/";

const FormLayout& SMTPAboutFormLayout();

}  // namespace smtp::resources

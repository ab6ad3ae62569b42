# Project-wide compile flags: warnings everywhere, optional sanitizers.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(SMTPSERVER_WERROR)
  add_compile_options(-Werror)
endif()
if(SMTPSERVER_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
# GCC 12 at -O3 takes string concatenation for an overlapping memcpy (its bug 105329), a false
# alarm that would fail every release build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()

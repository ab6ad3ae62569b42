# Project-wide compile flags: warnings everywhere, optional sanitizers.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
# GCC 12 reports -Wrestrict inside std::string at -O2 and above where there is no overlap
# (GCC bug 105329); it would turn every optimised build with -Werror into a false failure.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
if(SMTPSERVER_WERROR)
  add_compile_options(-Werror)
endif()
if(SMTPSERVER_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(SMTPSERVER_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Coverage steers the fuzzer only through the component's own code.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all
                      -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/coverage_ignore.txt)
  add_link_options(-fsanitize=address,undefined)
endif()

# Install rules in one place: the headers a host needs, the libraries, the host program, the
# Python module, a CMake package and pkg-config files. The Debian packages are made from them by
# debian/ (scripts/build-debs).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Headers go under include/smtpserver/, so their own paths ("SMTPServer/...", "os/...",
# "testkit/...") never clash with other software's.
set(SMTPSERVER_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/smtpserver)
set(SMTPSERVER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/SMTPServer)

# The entry headers (those that exist) and every project header they include, transitively:
# exactly what a host's compiler will open, and nothing private besides.
function(smtpserver_header_closure out)
  set(todo ${ARGN})
  set(seen "")
  while(todo)
    list(POP_FRONT todo header)
    if(header IN_LIST seen OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${header})
      continue()
    endif()
    list(APPEND seen ${header})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${PROJECT_SOURCE_DIR}/${header})
    file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
      list(APPEND todo ${included})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(smtpserver_install_headers component)
  smtpserver_header_closure(headers ${ARGN})
  foreach(header IN LISTS headers)
    if(header MATCHES "Impl\\.h$")
      message(FATAL_ERROR "a public header includes the private ${header}")
    endif()
    get_filename_component(dir ${header} DIRECTORY)
    install(FILES ${header} DESTINATION ${SMTPSERVER_INCLUDE_DIR}/${dir} COMPONENT ${component})
  endforeach()
endfunction()

# The component: its class and events, the platform interfaces a host hands it, the property
# stores, the session table it shows for diagnostics, and the C interface.
smtpserver_install_headers(library
  SMTPServer/control/SMTPServer.h
  SMTPServer/control/MemoryPropBag.h
  SMTPServer/connection/Surface.h
  SMTPServer/connection/DialogWindow.h
  SMTPServer/connection/Platform.h
  SMTPServer/connection/SMTPServerModule.h
  SMTPServer/connection/ClientLimitTable.h
  SMTPServer/spool/FileSystem.h
  SMTPServer/control/SMTPServerC.h
  os/AsioPlatform.h
  os/AsioContext.h
  os/PosixFileSystem.h
  os/JsonFilePropBag.h
)
# Headers that moved keep their old paths, each forwarding to where it is now, so a host's
# includes still compile.
set(moved AuthSettings DialogWindow EventConnection Int16 LoginEvents MessageEvents ProxySettings
    SMTPError SMTPServerEvents SecretText Surface TlsSettings Variant)
list(TRANSFORM moved PREPEND SMTPServer/control/)
list(TRANSFORM moved APPEND .h)
smtpserver_install_headers(library ${moved})
file(GLOB testkit_headers RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/testkit/*.h)
# The failing allocator is for our own tests: it replaces the program's operator new. The
# discarding output is for our own tests and benchmarks.
list(FILTER testkit_headers EXCLUDE REGEX "AllocationFaults|DiscardingBuffer")
smtpserver_install_headers(testkit ${testkit_headers})

# SMTPServer::SMTPServer is what a host links: the component and, where built, the real platform.
add_library(smtpserver_component INTERFACE)
set_target_properties(smtpserver_component PROPERTIES EXPORT_NAME SMTPServer)
target_link_libraries(smtpserver_component INTERFACE smtpserver_core)
set_target_properties(smtpserver_core PROPERTIES EXPORT_NAME core)
set_target_properties(smtpserver_testkit PROPERTIES EXPORT_NAME testkit)
set(exported smtpserver_component smtpserver_core smtpserver_testkit)
set(pc_libs "-lsmtpserver_core")
if(TARGET smtpserver_os)
  set_target_properties(smtpserver_os PROPERTIES EXPORT_NAME os)
  target_link_libraries(smtpserver_component INTERFACE smtpserver_os)
  list(APPEND exported smtpserver_os)
  set(pc_libs "-lsmtpserver_os ${pc_libs}")
endif()
if(TARGET smtpserver_dialogs)  # the real platform's windows, a module loaded when first shown
  get_property(dialogs_destination GLOBAL PROPERTY SMTPSERVER_DIALOGS_DESTINATION)
  install(TARGETS smtpserver_dialogs LIBRARY DESTINATION ${dialogs_destination}
          COMPONENT library)
  string(APPEND pc_libs " -l${CMAKE_DL_LIBS}")
endif()
install(TARGETS ${exported} EXPORT SMTPServerTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)

# The control module, for hosts in other languages (the C interface of SMTPServerC.h).
if(TARGET smtpserver_control)
  install(TARGETS smtpserver_control LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          COMPONENT library NAMELINK_COMPONENT library)
endif()

# The Python module over the control module's C interface (pure Python, with ctypes).
set(SMTPSERVER_PYTHON_DIR lib/python3/dist-packages
    CACHE STRING "Where the Python package smtpserver is installed, under the prefix")
if(TARGET smtpserver_control)
  install(DIRECTORY python/smtpserver DESTINATION ${SMTPSERVER_PYTHON_DIR} COMPONENT python
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
endif()

# The host program.
if(TARGET smtpserver)
  install(TARGETS smtpserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
endif()

# Whether the real platform is in the package (the examples that listen need it).
if(EXISTS ${PROJECT_SOURCE_DIR}/os/AsioPlatform.h)
  set(SMTPSERVER_REAL_PLATFORM ON)
else()
  set(SMTPSERVER_REAL_PLATFORM OFF)
endif()

# The dependencies the exported targets name, found again by a host's find_package.
set(SMTPSERVER_FIND_DEPENDENCIES "")
foreach(target IN LISTS exported)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  get_target_property(private ${target} LINK_LIBRARIES)
  list(APPEND all_libs ${libs} ${private})
endforeach()
if("Threads::Threads" IN_LIST all_libs)
  string(APPEND SMTPSERVER_FIND_DEPENDENCIES "find_dependency(Threads)\n")
  string(APPEND pc_libs " -pthread")
endif()
if("OpenSSL::SSL" IN_LIST all_libs)  # the real platform's TLS, linked by the host
  string(APPEND SMTPSERVER_FIND_DEPENDENCIES "find_dependency(OpenSSL 3)\n")
  string(APPEND pc_libs " -lssl -lcrypto")
endif()

install(EXPORT SMTPServerTargets NAMESPACE SMTPServer:: DESTINATION ${SMTPSERVER_CMAKE_DIR}
        COMPONENT library)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/SMTPServerConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/SMTPServerConfig.cmake
                              INSTALL_DESTINATION ${SMTPSERVER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SMTPServerConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SMTPServerConfig.cmake
              ${PROJECT_BINARY_DIR}/SMTPServerConfigVersion.cmake
        DESTINATION ${SMTPSERVER_CMAKE_DIR} COMPONENT library)

# pkg-config: paths relative to the .pc file, so the files hold in any prefix.
set(SMTPSERVER_PC_LIBS ${pc_libs})
set(SMTPSERVER_PC_CFLAGS "")
if(TARGET smtpserver_os)
  get_target_property(defs smtpserver_os INTERFACE_COMPILE_DEFINITIONS)
  foreach(def IN LISTS defs)
    if(def)
      string(APPEND SMTPSERVER_PC_CFLAGS " -D${def}")
    endif()
  endforeach()
endif()
file(RELATIVE_PATH SMTPSERVER_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" SMTPSERVER_PC_PREFIX "${SMTPSERVER_PC_PREFIX}")
foreach(pc smtpserver smtpserver-testkit)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT library)
endforeach()

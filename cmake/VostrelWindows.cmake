# The Windows build's dependencies: static libraries cross-built by scripts/windows-deps into the
# prefix the toolchain file names (VOSTREL_WINDOWS_DEPS), zlib from Debian's mingw-w64 package, and
# the header-only JSON library and GoogleTest from the build machine's sources.

if(NOT EXISTS ${VOSTREL_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "No Windows libraries in ${VOSTREL_WINDOWS_DEPS}: run scripts/windows-deps "
                      "${CMAKE_SYSTEM_PROCESSOR} (scripts/bootstrap does) first")
endif()
# What was found in another prefix (before a new pin) stays in the cache: start afresh.
if(DEFINED CACHE{VOSTREL_WINDOWS_DEPS_USED} AND NOT VOSTREL_WINDOWS_DEPS_USED STREQUAL VOSTREL_WINDOWS_DEPS)
  message(FATAL_ERROR "The Windows libraries are now ${VOSTREL_WINDOWS_DEPS} (new pins or recipe), this "
                      "build has ${VOSTREL_WINDOWS_DEPS_USED}: configure it afresh (cmake --preset <name> --fresh)")
endif()
set(VOSTREL_WINDOWS_DEPS_USED ${VOSTREL_WINDOWS_DEPS} CACHE INTERNAL "The Windows libraries' prefix")

# GCC 12's C++23 headers define std::type_info::operator== inline while the static libstdc++
# still carries its own copy (fixed in GCC 13): both are the same comparison.
add_link_options(-Wl,--allow-multiple-definition)

set(OPENSSL_USE_STATIC_LIBS TRUE)
set(OPENSSL_ROOT_DIR ${VOSTREL_WINDOWS_DEPS})
find_package(OpenSSL REQUIRED)
# What a static OpenSSL needs from Windows.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 advapi32 user32 bcrypt)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# JSON is header-only: the build machine's headers, seen through a directory of their own so
# that no other Linux header reaches the cross compiler.
set(json_dir ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${json_dir})
if(NOT EXISTS ${json_dir}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${json_dir}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${json_dir})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# GoogleTest from Debian's googletest sources, built for Windows.
macro(vostrel_windows_gtest)
  set(GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endmacro()

# The program as it ships: <build>/vostrel-screensharing/ with the .exe and the DLLs it imports
# that Windows does not have (none today: every library is linked in), checked by its imports,
# and the same folder as a zip beside it.
function(vostrel_windows_ship target)
  set(dir ${CMAKE_BINARY_DIR}/${target})
  set(zip ${CMAKE_BINARY_DIR}/${target}-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}.zip)
  add_custom_target(ship ALL
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${target}> -DDIR=${dir} -DZIP=${zip}
            -DOBJDUMP=${CMAKE_OBJDUMP} -DSTRIP=${CMAKE_STRIP} -DGUI=ON -DSYSTEM_DLLS=${PROJECT_SOURCE_DIR}/cmake/windows/system-dlls.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/windows/ship.cmake
    DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/windows/ship.cmake
    COMMENT "Shipping ${target} into ${dir}"
    VERBATIM)
endfunction()

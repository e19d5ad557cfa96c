# What both mingw-w64 toolchain files share; they set VOSTREL_MINGW_ARCH (i686 or x86_64) first.
# Cross-compiling with Debian's mingw-w64, "posix" thread variant: std::jthread needs it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VOSTREL_MINGW_ARCH})
set(triple ${VOSTREL_MINGW_ARCH}-w64-mingw32)

set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

# The dependencies cross-built by scripts/windows-deps, in a cache outside the checkout: the
# script names the prefix of this checkout's pinned versions (VOSTREL_DEPS_CACHE moves the cache).
execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps --prefix ${VOSTREL_MINGW_ARCH}
                OUTPUT_VARIABLE VOSTREL_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR VOSTREL_WINDOWS_DEPS STREQUAL "")
  message(FATAL_ERROR "scripts/windows-deps --prefix ${VOSTREL_MINGW_ARCH} failed")
endif()

set(CMAKE_FIND_ROOT_PATH ${VOSTREL_WINDOWS_DEPS} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees only the Windows libraries, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${VOSTREL_WINDOWS_DEPS}/lib/pkgconfig:/usr/${triple}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# Static libraries only (zlib's import library stays unused): the program ships as one .exe.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Self-contained programs: no libstdc++, libgcc or winpthread DLLs to ship beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

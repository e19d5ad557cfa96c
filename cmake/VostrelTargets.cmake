# Project-wide helpers: one library per package, warnings as errors on our own code.

# At -O2/-O3 GCC 12 reports false positives inside libstdc++'s string and vector code
# (-Wrestrict, -Warray-bounds, -Wstringop-overflow/overread; its bugs 105329, 106199 and kin), so those
# stay warnings with GCC.
set(VOSTREL_WARNINGS -Wall -Wextra -Werror
    $<$<CXX_COMPILER_ID:GNU>:-Wno-error=restrict -Wno-error=array-bounds -Wno-error=stringop-overflow
      -Wno-error=stringop-overread>)

# vostrel_library(<target> SOURCES ... DEPS ...)
function(vostrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${VOSTREL_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The headers nearly every test reads (GoogleTest and GoogleMock above all), compiled once and
# shared by every test program: they are most of each test file's compile time. GCC only, where a
# header that does not fit a program's flags is ignored rather than an error; the cross and clang
# builds compile few tests.
option(VOSTREL_TEST_PCH "Share one precompiled header among the test programs (GCC)" ON)
function(vostrel_test_pch name)
  if(NOT VOSTREL_TEST_PCH OR WIN32 OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET vostrel_test_pch)
    set(src ${PROJECT_BINARY_DIR}/vostrel_test_pch.cpp)
    file(CONFIGURE OUTPUT ${src} CONTENT "// The shared precompiled header of the test programs.\n")
    add_library(vostrel_test_pch OBJECT ${src})
    target_compile_options(vostrel_test_pch PRIVATE ${VOSTREL_WARNINGS})
    target_link_libraries(vostrel_test_pch PRIVATE GTest::gmock GTest::gtest fmt::fmt
                          nlohmann_json::nlohmann_json)
    target_precompile_headers(vostrel_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h> <fmt/format.h> <nlohmann/json.hpp>
      <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional>
      <future> <map> <memory> <mutex> <optional> <regex> <span> <sstream> <string> <thread>
      <vector>)
  endif()
  target_precompile_headers(${name} REUSE_FROM vostrel_test_pch)
endfunction()

# vostrel_test(<target> SOURCES ... DEPS ... [LABELS ...] [SERIAL] [NO_PCH])
# NO_PCH: a program whose libraries change the compiler's predefined macros (-pthread's
# _REENTRANT, for one) cannot use the shared header.
# Test names are discovered at test time so that a crashing binary shows as a failure.
function(vostrel_test name)
  cmake_parse_arguments(ARG "SERIAL;NO_PCH" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VOSTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT ARG_NO_PCH)
    vostrel_test_pch(${name})
  endif()
  set(props ENVIRONMENT "VOSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR};VOSTREL_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

# vostrel_fuzzer(<target> SOURCES ... DEPS ...)
# With VOSTREL_FUZZ (clang) a libFuzzer binary; otherwise the same entry point linked with a
# small driver that replays fuzz/corpus/<target>, run as a test so every build checks the corpus.
function(vostrel_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VOSTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(VOSTREL_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    if(EXISTS ${corpus} AND VOSTREL_TESTS)
      add_test(NAME fuzz_replay.${name} COMMAND ${name} ${corpus})
    endif()
  endif()
endfunction()

# vostrel_bench(<target> SOURCES ... DEPS ...): a Google Benchmark program.
function(vostrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${VOSTREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

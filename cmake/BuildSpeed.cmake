# What keeps a build from scratch short: the test command builds two full trees and most of a
# third on a 2-core CI machine (README.md, "Tests"). Nothing here needs a change when a source or
# test file is added, but every file must respect this:
#
# - Precompiled headers (KORVALD_PCH, on by default with clang). Every translation unit of the
#   libraries (but the error type's and the file layer's, a handful of files below the
#   foundation), programs, benchmarks and fuzz targets is compiled with KORVALD_PCH_HEADERS first;
#   the tests' with KORVALD_TEST_PCH_HEADERS. Only standard and third-party headers belong there,
#   never a header of this project (an edit of it would rebuild the precompiled header and every
#   file). A file still includes what it uses: the precompiled header hides a missing include of
#   one of these headers, which a tree configured with -DKORVALD_PCH=OFF shows. A file may not
#   define a macro before its includes that changes one of these headers. A target whose compile
#   options or definitions differ from the libraries' gets no shared precompiled header (a
#   different one of its own, or none).
# - Debug information: KORVALD_DEBUG_LEVEL (default 1: functions and line tables, enough for
#   backtraces and sanitizer reports) replaces the level of -g in every configuration that has
#   one. Configure with -DKORVALD_DEBUG_LEVEL=2 for a debugger session with local variables.
# - Linking: lld when the compiler can use it (KORVALD_LLD), else the default linker.
# - Boost.Asio and Boost.Beast are compiled separately (BOOST_ASIO_SEPARATE_COMPILATION,
#   BOOST_BEAST_SEPARATE_COMPILATION, CMakeLists.txt): their non-template code is compiled once,
#   in src/service/boost_libraries.cc, not in every file that includes them. No file may include
#   their src.hpp or define BOOST_ASIO_HEADER_ONLY or BOOST_BEAST_HEADER_ONLY.
# - The test programs' own files: -Og in the optimised configurations (KORVALD_TEST_OPT_LEVEL,
#   tests/CMakeLists.txt), and no fuzzing coverage instrumentation in a fuzzing tree; the
#   libraries, the server and its tools keep the flags they ship with.
# - Unity builds (KORVALD_UNITY, off by default; every tree of the test command has it on): at
#   configure time cmake/unity_groups.py puts the sources of each library, test executable and
#   program into groups of at most KORVALD_UNITY_GROUP_SIZE files (default 12) compiled as one
#   translation unit, and only files that cannot change each other's meaning share a group (see
#   the script). A file-local helper may therefore have the name of one in another file, but its
#   file is then compiled apart from that file, which costs build time: prefer names that say
#   what the helper does. A source that defines a macro is always compiled on its own. The
#   groups follow every edit (each source is a configure dependency); a tree without unity (the
#   default) checks that every file compiles on its own.

# g++ 12 reads a precompiled header of these headers (about 170 MB) whole into every compile,
# which costs more than parsing them for most files; clang reads only what a file uses.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(korvald_pch_default ON)
else()
  set(korvald_pch_default OFF)
endif()
option(KORVALD_PCH "Precompile the standard and third-party headers once per tree"
       ${korvald_pch_default})
set(KORVALD_DEBUG_LEVEL "1" CACHE STRING "Level of -g in configurations with debug information (0-3)")
option(KORVALD_LLD "Link with lld when the compiler can use it" ON)
option(KORVALD_UNITY "Compile groups of sources that cannot interfere as one translation unit" OFF)
set(KORVALD_UNITY_GROUP_SIZE "12" CACHE STRING "Most sources in one unity group")

set(KORVALD_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
    <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set>
    <shared_mutex> <span> <sstream> <string> <string_view> <thread> <unordered_map> <utility>
    <variant> <vector>
    <tl/expected.hpp> <nlohmann/json.hpp>
    <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
    <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(KORVALD_TEST_PCH_HEADERS ${KORVALD_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

if(NOT KORVALD_DEBUG_LEVEL MATCHES "^[0-3]$")
  message(FATAL_ERROR "KORVALD_DEBUG_LEVEL must be 0, 1, 2 or 3, not '${KORVALD_DEBUG_LEVEL}'")
endif()
# Appended after the configuration's flags, so that it is the -g level that counts.
add_compile_options("$<$<CONFIG:Debug,RelWithDebInfo>:-g${KORVALD_DEBUG_LEVEL}>")

if(KORVALD_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld KORVALD_HAS_LLD)
  if(KORVALD_HAS_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# The compiler cache and precompiled headers: ccache caches both the precompiled header and the
# files compiled with it, given these sloppiness settings (the compiler, not ccache, checks that
# a precompiled header fits).
if(CCACHE_PROGRAM AND KORVALD_PCH)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${CCACHE_PROGRAM})
endif()

# Gives `target` the precompiled header of KORVALD_PCH_HEADERS (or, with TEST, of
# KORVALD_TEST_PCH_HEADERS), or the one of `FROM <target>`.
function(korvald_pch target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST" "FROM" "")
  if(NOT KORVALD_PCH)
    return()
  endif()
  if(arg_FROM)
    target_precompile_headers(${target} REUSE_FROM ${arg_FROM})
  elseif(arg_TEST)
    target_precompile_headers(${target} PRIVATE ${KORVALD_TEST_PCH_HEADERS})
  else()
    target_precompile_headers(${target} PRIVATE ${KORVALD_PCH_HEADERS})
  endif()
endfunction()

# Puts the sources of `targets` into unity groups (call it once every source is added).
function(korvald_unity)
  if(NOT KORVALD_UNITY)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(args)
  set(all_sources)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(absolute)
    foreach(src ${sources})
      cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${dir} OUTPUT_VARIABLE src)
      list(APPEND absolute ${src})
    endforeach()
    list(APPEND args ${target} ${absolute} --)
    list(APPEND all_sources ${absolute})
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # The files of a group are headers to g++, which then warns about types of their anonymous
      # namespaces in coroutine frames.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endforeach()
  set(out ${PROJECT_BINARY_DIR}/unity_groups.cmake)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py ${out}
            ${KORVALD_UNITY_GROUP_SIZE} ${args}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake/unity_groups.py failed")
  endif()
  include(${out})
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${all_sources} ${PROJECT_SOURCE_DIR}/cmake/unity_groups.py)
endfunction()

# The platform decision of cmake/VexarycoPlatform.cmake, fed a table of
# (system, C library, version, processor) and checked against what the layer
# supports: accepted, or refused with a sentence naming what was found.
# Usage: cmake -P check_platform_refusal.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/VexarycoPlatform.cmake)

# system | C library | version | processor | expected: "accepted", or a text
# the refusal must contain.
set(_cases
  "Linux|glibc|2.34|x86_64|accepted"
  "Linux|glibc|2.36|x86_64|accepted"
  "Linux|glibc|2.36|aarch64|accepted"
  "Linux|glibc|3.0|x86_64|accepted"
  "Linux|glibc|2.33|x86_64|builds for glibc 2.33 on x86_64."
  "Linux|glibc|2.4|x86_64|builds for glibc 2.4 on x86_64."
  "Linux|glibc|1.99|aarch64|builds for glibc 1.99 on aarch64."
  "Linux|glibc||x86_64|builds for glibc on x86_64."
  "Linux|unknown||x86_64|an unknown C library (musl, say) on x86_64."
  "Linux|uclibc||x86_64|builds for uclibc on x86_64."
  "Linux|bionic||aarch64|builds for bionic on aarch64."
  "Linux|mingw-w64|11.0|x86_64|builds for mingw-w64 11.0 on x86_64."
  "Linux|glibc|2.36|i386|builds for glibc 2.36 on i386."
  "Linux|glibc|2.36|x32|builds for glibc 2.36 on x32."
  "Linux|glibc|2.36|aarch64_ilp32|on aarch64_ilp32."
  "Linux|glibc|2.36|arm|on arm."
  "Linux|glibc|2.36|riscv|on riscv."
  "Linux|glibc|2.36|unknown|on an unknown processor."
  "Windows|mingw-w64|10.0|x86_64|accepted"
  "Windows|mingw-w64|11.0|x86_64|accepted"
  "Windows|mingw-w64|11.0|i386|builds for mingw-w64 11.0 on i386."
  "Windows|mingw-w64|11.0|aarch64|builds for mingw-w64 11.0 on aarch64."
  "Windows|msvc||x86_64|builds for msvc on x86_64."
  "Windows|mingw.org||i386|builds for mingw.org on i386."
  "Windows|glibc|2.36|x86_64|builds for glibc 2.36 on x86_64."
  "Darwin|unknown||aarch64|Linux and Windows only, and this build is for Darwin."
  "FreeBSD|unknown||x86_64|Linux and Windows only, and this build is for FreeBSD.")

set(_failures "")
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _system)
  list(GET _fields 1 _libc)
  list(GET _fields 2 _version)
  list(GET _fields 3 _processor)
  list(GET _fields 4 _expected)
  vexaryco_platform_refusal(_refusal SYSTEM "${_system}" LIBC "${_libc}" LIBC_VERSION "${_version}"
                            PROCESSOR "${_processor}")
  if(_expected STREQUAL "accepted")
    if(NOT _refusal STREQUAL "")
      string(APPEND _failures "\n  ${_case}: refused: ${_refusal}")
    endif()
  else()
    string(FIND "${_refusal}" "${_expected}" _at)
    # One sentence: it names what the layer needs, then what was found, and
    # ends at its only full stop.
    string(REGEX MATCHALL "\\. " _stops "${_refusal}")
    if(_at EQUAL -1 OR NOT _refusal MATCHES "^VEXAryco" OR NOT _refusal MATCHES "\\.$" OR _stops)
      string(APPEND _failures "\n  ${_case}: got \"${_refusal}\"")
    endif()
  endif()
endforeach()
if(NOT _failures STREQUAL "")
  message(FATAL_ERROR "platform decisions that differ from the table:${_failures}")
endif()
list(LENGTH _cases _count)
message(STATUS "${_count} platform decisions as in the table")

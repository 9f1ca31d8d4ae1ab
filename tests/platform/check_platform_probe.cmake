# The platform check end to end: configures the project beside this script,
# which runs only the toolkit's check, with the real compiler and with the C++
# headers swapped for fake ones that stand in for other C libraries. Each
# configuration must be accepted, or refused in the one sentence naming what
# the probe found, with no other error.
# Usage: cmake -DCXX=... -DGENERATOR=... -DWORK_DIR=... -DPROCESSOR=... -P check_platform_probe.cmake
cmake_minimum_required(VERSION 3.25)

# name of the fake headers ("" for the real ones) | expected: "accepted" with
# the status line's text, or "refused" with the refusal's text.
set(_cases
  "|accepted|Linux, glibc "
  "glibc_2_34|accepted|Linux, glibc 2.34 on ${PROCESSOR}"
  "glibc_2_28|refused|VEXAryco's Linux system layer needs glibc 2.34 or later on x86-64 or AArch64, and this compiler builds for glibc 2.28 on ${PROCESSOR}."
  "none|refused|VEXAryco's Linux system layer needs glibc 2.34 or later on x86-64 or AArch64, and this compiler builds for an unknown C library (musl, say) on ${PROCESSOR}."
  "uclibc|refused|VEXAryco's Linux system layer needs glibc 2.34 or later on x86-64 or AArch64, and this compiler builds for uclibc on ${PROCESSOR}.")

set(_failures "")
foreach(_case IN LISTS _cases)
  string(REPLACE "|" ";" _fields "${_case}")
  list(GET _fields 0 _fake)
  list(GET _fields 1 _expected)
  list(GET _fields 2 _text)
  set(_flags "")
  set(_build ${WORK_DIR}/real)
  if(NOT _fake STREQUAL "")
    set(_flags "-nostdinc++ -isystem ${CMAKE_CURRENT_LIST_DIR}/fake_libc/${_fake}")
    set(_build ${WORK_DIR}/${_fake})
  endif()
  file(REMOVE_RECURSE ${_build})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${_build} -G ${GENERATOR}
      -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${_flags}"
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  # Line breaks and indents of CMake's message layout, as spaces.
  string(REGEX REPLACE "[ \n]+" " " _err_flat "${_err}")
  string(REGEX MATCHALL "CMake Error" _errors "${_err}")
  list(LENGTH _errors _error_count)
  if(_expected STREQUAL "accepted")
    string(FIND "${_out}" "-- VEXAryco system layer: ${_text}" _at)
    if(NOT _result EQUAL 0 OR _at EQUAL -1)
      string(APPEND _failures "\n  '${_fake}': not accepted as '${_text}':\n${_out}${_err}")
    endif()
  else()
    string(FIND "${_err_flat}" "${_text}" _at)
    if(_result EQUAL 0 OR _at EQUAL -1 OR NOT _error_count EQUAL 1)
      string(APPEND _failures "\n  '${_fake}': not refused with '${_text}' alone:\n${_err}")
    endif()
  endif()
endforeach()
if(NOT _failures STREQUAL "")
  message(FATAL_ERROR "platform checks that differ:${_failures}")
endif()

# The platforms the system layer is written for, checked when the project is
# configured, so that any other toolchain is refused in one sentence rather
# than by compile errors deep in the layer.
#
#   Linux (system/linux/): glibc 2.34 or later, on x86-64 or AArch64. The layer
#     reads glibc's own structures (the owner in pthread_mutex_t's __data, the
#     cancellation clean-up chain through _pthread_cleanup_buffer, the loader's
#     load counts dlpi_adds and dlpi_subs); the stop signal's handler reads the
#     interrupted address out of the signal frame, which it can for those two
#     processors.
#   Windows (system/win32/): MinGW-w64 on x86-64. The layer reads the thread's
#     environment block through gs with GCC's inline assembly.
#
# vexaryco_platform_refusal(<out> SYSTEM <name> LIBC <libc> LIBC_VERSION <v>
#                           PROCESSOR <processor>)
#   The decision alone, on values given to it: sets <out> to the sentence that
#   refuses the platform, or to "" when the layer supports it. Usable from a
#   script (cmake -P), where the tests feed it a table.
# vexaryco_check_platform()
#   Builds cmake/vexaryco_platform_probe.cpp with the project's compiler, reads
#   back which C library, version and processor it names, and stops the
#   configuration (FATAL_ERROR) with the refusal, if there is one.

function(vexaryco_platform_refusal out)
  cmake_parse_arguments(ARG "" "SYSTEM;LIBC;LIBC_VERSION;PROCESSOR" "" ${ARGN})
  # What was found, in words: "glibc 2.31 on x86_64", "an unknown C library
  # (musl, say) on aarch64".
  if(ARG_LIBC STREQUAL "unknown" OR ARG_LIBC STREQUAL "")
    set(_found "an unknown C library (musl, say)")
  else()
    string(STRIP "${ARG_LIBC} ${ARG_LIBC_VERSION}" _found)
  endif()
  if(ARG_PROCESSOR STREQUAL "unknown" OR ARG_PROCESSOR STREQUAL "")
    string(APPEND _found " on an unknown processor")
  else()
    string(APPEND _found " on ${ARG_PROCESSOR}")
  endif()

  set(_refusal "")
  if(ARG_SYSTEM STREQUAL "Linux")
    if(NOT ARG_LIBC STREQUAL "glibc" OR NOT ARG_LIBC_VERSION MATCHES "^[0-9]+\\.[0-9]+$"
       OR ARG_LIBC_VERSION VERSION_LESS "2.34"
       OR NOT ARG_PROCESSOR MATCHES "^(x86_64|aarch64)$")
      set(_refusal "VEXAryco's Linux system layer needs glibc 2.34 or later on x86-64 or AArch64, and this compiler builds for ${_found}.")
    endif()
  elseif(ARG_SYSTEM STREQUAL "Windows")
    if(NOT ARG_LIBC STREQUAL "mingw-w64" OR NOT ARG_PROCESSOR STREQUAL "x86_64")
      set(_refusal "VEXAryco's Windows system layer needs MinGW-w64 on x86-64, and this compiler builds for ${_found}.")
    endif()
  else()
    set(_refusal "VEXAryco has system layers for Linux and Windows only, and this build is for ${ARG_SYSTEM}.")
  endif()
  set(${out} "${_refusal}" PARENT_SCOPE)
endfunction()

function(vexaryco_check_platform)
  # The probe is built once per build folder; its answer is kept.
  if(NOT DEFINED VEXARYCO_PLATFORM_PROCESSOR)
    set(_dir ${PROJECT_BINARY_DIR}/CMakeFiles/VexarycoPlatform)
    try_compile(_built ${_dir} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vexaryco_platform_probe.cpp
                CMAKE_FLAGS -DCMAKE_CXX_STANDARD=17
                OUTPUT_VARIABLE _output COPY_FILE ${_dir}/probe.bin COPY_FILE_ERROR _copy_error)
    set(_libc "")
    set(_libc_version "")
    set(_processor "")
    if(_built AND _copy_error STREQUAL "")
      file(STRINGS ${_dir}/probe.bin _info LIMIT_COUNT 1 REGEX "INFO:libc\\[")
      foreach(_key libc libc_version processor)
        if(_info MATCHES "INFO:${_key}\\[([^]]*)\\]")
          set(_${_key} "${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endif()
    if(_processor STREQUAL "")
      message(FATAL_ERROR "VEXAryco could not build a program with this compiler to learn its C library and processor:\n${_output}")
    endif()
    set(VEXARYCO_PLATFORM_LIBC "${_libc}" CACHE INTERNAL "The C library the compiler builds for")
    set(VEXARYCO_PLATFORM_LIBC_VERSION "${_libc_version}" CACHE INTERNAL "Its version")
    set(VEXARYCO_PLATFORM_PROCESSOR "${_processor}" CACHE INTERNAL "The processor the compiler builds for")
  endif()

  vexaryco_platform_refusal(_refusal SYSTEM "${CMAKE_SYSTEM_NAME}" LIBC "${VEXARYCO_PLATFORM_LIBC}"
                            LIBC_VERSION "${VEXARYCO_PLATFORM_LIBC_VERSION}"
                            PROCESSOR "${VEXARYCO_PLATFORM_PROCESSOR}")
  if(NOT _refusal STREQUAL "")
    # Asked again at the next configuration, with a compiler set right.
    unset(VEXARYCO_PLATFORM_PROCESSOR CACHE)
    message(FATAL_ERROR "${_refusal}")
  endif()
  message(STATUS "VEXAryco system layer: ${CMAKE_SYSTEM_NAME}, ${VEXARYCO_PLATFORM_LIBC} "
                 "${VEXARYCO_PLATFORM_LIBC_VERSION} on ${VEXARYCO_PLATFORM_PROCESSOR}")
endfunction()

# vexaryco_target_options(<target>) gives a target the project's warnings and
# the sanitizers chosen with VEXARYCO_SANITIZE. Every target of the project,
# libraries, tests, benchmarks and examples alike, goes through it.

set(VEXARYCO_SANITIZE "" CACHE STRING
    "Sanitizers for every target: empty, 'address' (AddressSanitizer with UndefinedBehaviorSanitizer) or 'thread'")
set_property(CACHE VEXARYCO_SANITIZE PROPERTY STRINGS "" address thread)

if(DEFINED ENV{CI})
  set(_vexaryco_werror_default ON)
else()
  set(_vexaryco_werror_default OFF)
endif()
option(VEXARYCO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors (on by default under CI)"
       ${_vexaryco_werror_default})

function(vexaryco_target_options target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /permissive-)
    if(VEXARYCO_WARNINGS_AS_ERRORS)
      target_compile_options(${target} PRIVATE /WX)
    endif()
    return()
  endif()

  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-align -Wformat=2 -Wundef)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
  endif()
  if(VEXARYCO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()

  if(VEXARYCO_SANITIZE STREQUAL "address")
    # The dynamic-type check is left out: the checks on an object whose
    # destructor has run read that object on purpose, which it would flag.
    set(_flags -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
               -fno-omit-frame-pointer)
  elseif(VEXARYCO_SANITIZE STREQUAL "thread")
    set(_flags -fsanitize=thread -fno-omit-frame-pointer)
  elseif(NOT VEXARYCO_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VEXARYCO_SANITIZE must be empty, 'address' or 'thread', not '${VEXARYCO_SANITIZE}'")
  endif()
  if(_flags)
    target_compile_options(${target} PRIVATE ${_flags})
    target_link_options(${target} PRIVATE ${_flags})
  endif()

  # MinGW-w64: the compiler's runtime (libgcc, libstdc++, winpthread) is
  # linked into every module, so that a DLL or program imports only the
  # system's libraries (KERNEL32, the C runtime msvcrt) and the project's own.
  if(MINGW)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# vexaryco_module_name(<target>): a DLL keeps the module name it is built
# under, VEXAryco.dll rather than libVEXAryco.dll, and so does its import
# library (VEXAryco.dll.a, which -lVEXAryco finds as well).
function(vexaryco_module_name target)
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" IMPORT_PREFIX "")
  endif()
endfunction()

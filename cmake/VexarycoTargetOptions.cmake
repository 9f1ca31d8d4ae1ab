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
endfunction()

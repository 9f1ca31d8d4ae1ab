# Installs the build tree into a scratch prefix, checks what landed there
# (for an ELF build, READELF and PKG_CONFIG given: headers in include/vexaryco/,
# both libraries, shared ones with their version and SONAME links, the CMake
# package and the pkg-config file), then builds and runs the consumer against
# that prefix alone (consume.cmake).
# Usage: cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -DLIBDIR=...
#              -DINCLUDEDIR=... -DVERSION=... -DLIBRARY_TYPE=SHARED|STATIC
#              [-DREADELF=... -DPKG_CONFIG=...]
#              [-DTOOLCHAIN_FILE=... -DEMULATOR=...] -P check_install.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/consume.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(lib ${prefix}/${LIBDIR})

function(check_installed_elf_files)
  string(REGEX MATCH "^[0-9]+" major "${VERSION}")
  foreach(file
      ${INCLUDEDIR}/vexaryco/vexaryco.h ${INCLUDEDIR}/vexaryco/rycotaskmanager.h
      ${INCLUDEDIR}/vexaryco/rylist_t.h ${INCLUDEDIR}/vexaryco/vmbassertion.h
      ${INCLUDEDIR}/vexaryco/vexaryco_version.h ${INCLUDEDIR}/vexaryco/rycocallabletask.h
      ${INCLUDEDIR}/vexaryco/rycostoppablethread.h ${INCLUDEDIR}/vexaryco/rycostoptoken.h ${INCLUDEDIR}/vexaryco/rycoteam.h
      ${LIBDIR}/cmake/VEXAryco/VEXArycoConfig.cmake ${LIBDIR}/cmake/VEXAryco/VEXArycoConfigVersion.cmake
      ${LIBDIR}/pkgconfig/vexaryco.pc)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  # Nothing but the headers' own folder in include/.
  file(GLOB stray RELATIVE ${prefix}/${INCLUDEDIR} ${prefix}/${INCLUDEDIR}/*)
  if(NOT stray STREQUAL "vexaryco")
    message(FATAL_ERROR "include/ holds ${stray}, not just vexaryco/")
  endif()
  if(LIBRARY_TYPE STREQUAL "STATIC")
    foreach(name VEXAryco VEXAry)
      if(NOT EXISTS ${lib}/lib${name}.a)
        message(FATAL_ERROR "not installed: ${LIBDIR}/lib${name}.a")
      endif()
    endforeach()
    return()
  endif()
  foreach(name VEXAryco VEXAry)
    foreach(file lib${name}.so lib${name}.so.${major} lib${name}.so.${VERSION})
      if(NOT EXISTS ${lib}/${file})
        message(FATAL_ERROR "not installed: ${LIBDIR}/${file}")
      endif()
    endforeach()
    execute_process(COMMAND ${READELF} -d ${lib}/lib${name}.so.${VERSION} OUTPUT_VARIABLE dynamic)
    if(NOT dynamic MATCHES "SONAME\\)[^\n]*\\[lib${name}\\.so\\.${major}\\]")
      message(FATAL_ERROR "lib${name}.so.${VERSION} lacks the SONAME lib${name}.so.${major}")
    endif()
  endforeach()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
if(READELF)
  check_installed_elf_files()
endif()
if(LIBRARY_TYPE STREQUAL "STATIC")
  set(EXPECTED_LIBRARY_TYPE STATIC)
  set(PKG_CONFIG_STATIC ON)
endif()
consume(${prefix} ${WORK_DIR})

# Installs the build tree into a scratch prefix, then builds the consumer
# against that prefix alone as a CMake project through find_package, and runs
# it (under EMULATOR when cross-built with TOOLCHAIN_FILE). For an ELF build
# (READELF and PKG_CONFIG given) it also checks what landed in the prefix, the
# libraries' SONAMEs included, and builds and runs the consumer a second time,
# by hand with the flags from pkg-config.
# Usage: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DLIBDIR=...
#              -DINCLUDEDIR=... -DVERSION=... [-DREADELF=... -DPKG_CONFIG=...]
#              [-DTOOLCHAIN_FILE=... -DEMULATOR=...] -P check_install.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(lib ${prefix}/${LIBDIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}")
  endif()
endfunction()

# The installed files: headers, both libraries with their version and SONAME
# links, the CMake package and the pkg-config file.
function(check_installed_elf_files)
  string(REGEX MATCH "^[0-9]+" major "${VERSION}")
  foreach(file
      ${INCLUDEDIR}/vexaryco.h ${INCLUDEDIR}/rycotaskmanager.h ${INCLUDEDIR}/rylist_t.h
      ${INCLUDEDIR}/vmbassertion.h
      ${LIBDIR}/cmake/VEXAryco/VEXArycoConfig.cmake ${LIBDIR}/cmake/VEXAryco/VEXArycoConfigVersion.cmake
      ${LIBDIR}/pkgconfig/vexaryco.pc)
    if(NOT EXISTS ${prefix}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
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

if(TOOLCHAIN_FILE)
  # Cross-built: the consumer is built with the same toolchain (its own C++
  # runtime linked in, as the DLLs have theirs), gets the two
  # DLLs beside it as a Windows user ships them, and runs under the emulator.
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_EXE_LINKER_FLAGS=-static)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
  file(GLOB dlls ${prefix}/bin/*.dll)
  file(COPY ${dlls} DESTINATION ${WORK_DIR}/build)
  run(${EMULATOR} ${WORK_DIR}/build/consumer.exe)
  return()
endif()

# Through CMake.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_RPATH=${lib})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)

# Through pkg-config, with nothing but its flags.
if(NOT PKG_CONFIG)
  return()
endif()
set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs vexaryco
                OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pkg-config --cflags --libs vexaryco failed")
endif()
message(STATUS "pkg-config --cflags --libs vexaryco: ${flags}")
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++17 ${SOURCE_DIR}/consumer.cpp ${flags} -Wl,-rpath,${lib}
    -o ${WORK_DIR}/consumer_pkg_config)
run(${WORK_DIR}/consumer_pkg_config)

# The static build: configures the source tree with BUILD_SHARED_LIBS=OFF
# (libraries only) in a scratch folder, builds and installs it, checks that
# only archives were installed, then builds the consumer against it through
# find_package and through `pkg-config --static`, and checks that the consumer
# needs no shared library of the toolkit.
# Usage: cmake -DSOURCE_ROOT=... -DWORK_DIR=... -DCXX=... -DLIBDIR=... -DVERSION=...
#              -DGENERATOR=... -DREADELF=... [-DPKG_CONFIG=...] -P check_static.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/consume.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} -S ${SOURCE_ROOT} -B ${WORK_DIR}/static -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
    -DVEXARYCO_BUILD_TESTS=OFF -DVEXARYCO_BUILD_EXAMPLES=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/static)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/static --prefix ${prefix})

foreach(name VEXAryco VEXAry)
  if(NOT EXISTS ${prefix}/${LIBDIR}/lib${name}.a)
    message(FATAL_ERROR "not installed: ${LIBDIR}/lib${name}.a")
  endif()
endforeach()
file(GLOB shared ${prefix}/${LIBDIR}/*.so*)
if(shared)
  message(FATAL_ERROR "a static build installed shared libraries: ${shared}")
endif()

set(EXPECTED_LIBRARY_TYPE STATIC)
set(PKG_CONFIG_STATIC ON)
consume(${prefix} ${WORK_DIR})
foreach(program ${WORK_DIR}/build/consumer ${WORK_DIR}/consumer_pkg_config)
  if(EXISTS ${program})
    execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic)
    if(dynamic MATCHES "NEEDED\\)[^\n]*libVEXAry")
      message(FATAL_ERROR "${program} needs a shared library of the toolkit:\n${dynamic}")
    endif()
  endif()
endforeach()

# consume(<prefix> <work folder>): builds the consumer project against the
# installed tree at <prefix> alone, through find_package, and runs it; on an
# ELF system (PKG_CONFIG given) builds and runs it a second time by hand with
# nothing but the flags from pkg-config (--static with PKG_CONFIG_STATIC).
# Cross-built (TOOLCHAIN_FILE given), it runs the program under EMULATOR with
# the DLLs beside it. Reads CXX, LIBDIR, VERSION, EXPECTED_LIBRARY_TYPE and
# CONSUMER_SOURCE_DIR as well. Included by the check scripts beside it.
set(CONSUMER_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)

function(consume prefix work)
  set(lib ${prefix}/${LIBDIR})
  set(checks -DEXPECTED_VERSION=${VERSION} -DEXPECTED_LIBRARY_TYPE=${EXPECTED_LIBRARY_TYPE})
  if(TOOLCHAIN_FILE)
    # The consumer is built with the same toolchain (its own C++ runtime
    # linked in, as the DLLs have theirs) and gets the DLLs beside it, as a
    # Windows user ships them.
    run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${work}/build -DCMAKE_PREFIX_PATH=${prefix}
        -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_EXE_LINKER_FLAGS=-static ${checks})
    run(${CMAKE_COMMAND} --build ${work}/build)
    file(GLOB dlls ${prefix}/bin/*.dll)
    file(COPY ${dlls} DESTINATION ${work}/build)
    run(${EMULATOR} ${work}/build/consumer.exe)
    return()
  endif()

  # Through CMake.
  run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${work}/build -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_RPATH=${lib} ${checks})
  run(${CMAKE_COMMAND} --build ${work}/build)
  run(${work}/build/consumer)

  # Through pkg-config, with nothing but its flags.
  if(NOT PKG_CONFIG)
    return()
  endif()
  set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
  set(static "")
  if(PKG_CONFIG_STATIC)
    set(static --static)
  endif()
  execute_process(COMMAND ${PKG_CONFIG} ${static} --cflags --libs vexaryco
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "pkg-config ${static} --cflags --libs vexaryco failed")
  endif()
  message(STATUS "pkg-config ${static} --cflags --libs vexaryco: ${flags}")
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(expected "-DEXPECTED_VERSION=\"${VERSION}\"")
  run(${CXX} -std=c++17 ${expected} ${CONSUMER_SOURCE_DIR}/consumer.cpp ${flags}
      -Wl,-rpath,${lib} -o ${work}/consumer_pkg_config)
  run(${work}/consumer_pkg_config)
endfunction()

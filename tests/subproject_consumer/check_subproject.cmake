# Configures, builds and runs the subproject consumer beside this script, in
# a scratch folder, with GoogleTest and libpng hidden from find_package, so
# that a subproject build that needed either fails. Then checks that the
# consumer's ctest lists its own test only, and runs it.
# Usage: cmake -DSOURCE_ROOT=... -DWORK_DIR=... -DCXX=... -DGENERATOR=... -DVERSION=...
#              -P check_subproject.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../support/run_command.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR} -B ${WORK_DIR} -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DVEXARYCO_SOURCE_DIR=${SOURCE_ROOT} -DEXPECTED_VERSION=${VERSION}
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
run(${CMAKE_COMMAND} --build ${WORK_DIR})
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} -N WORKING_DIRECTORY ${WORK_DIR}
                OUTPUT_VARIABLE listing RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT listing MATCHES "Total Tests: 1\n" OR NOT listing MATCHES "consumer_runs")
  message(FATAL_ERROR "the consumer's ctest lists more than its own test:\n${listing}")
endif()
run(${CMAKE_CTEST_COMMAND} --output-on-failure WORKING_DIRECTORY ${WORK_DIR})

# The Debian packages: builds them from the build tree with CPack, checks
# their names, dependencies and contents, unpacks both into a scratch root
# with `dpkg-deb -x`, as dpkg would install them, and builds the consumer
# against that tree alone (consume.cmake).
# Usage: cmake -DBUILD_DIR=... -DWORK_DIR=... -DCXX=... -DLIBDIR=... -DVERSION=...
#              -DCPACK=... -DDPKG_DEB=... [-DPKG_CONFIG=...] -P check_packages.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/consume.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(runtime libvexaryco${major})
set(dev libvexaryco-dev)

run(${CPACK} -G DEB -B ${WORK_DIR}/packages --config ${BUILD_DIR}/CPackConfig.cmake)

function(field package name out)
  execute_process(COMMAND ${DPKG_DEB} -f ${package} ${name} OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -f ${package} ${name} failed")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(contents package out)
  execute_process(COMMAND ${DPKG_DEB} -c ${package} OUTPUT_VARIABLE listing RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -c ${package} failed")
  endif()
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

set(root ${WORK_DIR}/root)
foreach(name ${runtime} ${dev})
  file(GLOB package ${WORK_DIR}/packages/${name}_${VERSION}_*.deb)
  list(LENGTH package count)
  if(NOT count EQUAL 1)
    file(GLOB made ${WORK_DIR}/packages/*.deb)
    message(FATAL_ERROR "no package ${name}_${VERSION}_<arch>.deb among: ${made}")
  endif()
  field(${package} Package package_name)
  field(${package} Version package_version)
  if(NOT package_name STREQUAL name OR NOT package_version STREQUAL VERSION)
    message(FATAL_ERROR "${package} says it is ${package_name} ${package_version}")
  endif()
  contents(${package} listing_${name})
  run(${DPKG_DEB} -x ${package} ${root})
  set(package_${name} ${package})
endforeach()

# The runtime package: the libraries under their SONAMEs and full versions,
# and nothing to build with.
set(listing "${listing_${runtime}}")
foreach(name VEXAryco VEXAry)
  if(NOT listing MATCHES "/usr/${LIBDIR}/lib${name}\\.so\\.${major} -> " OR
     NOT listing MATCHES "/usr/${LIBDIR}/lib${name}\\.so\\.${VERSION}\n")
    message(FATAL_ERROR "${runtime} lacks lib${name}.so.${major} or lib${name}.so.${VERSION}:\n${listing}")
  endif()
endforeach()
if(listing MATCHES "/include/|\\.so -> |pkgconfig|/cmake/")
  message(FATAL_ERROR "${runtime} holds development files:\n${listing}")
endif()
# The -dev package: headers, the development links, the CMake package and
# the pkg-config file, and a dependency on the runtime package of its version.
set(listing "${listing_${dev}}")
foreach(file include/vexaryco/vexaryco.h include/vexaryco/vexaryco_version.h
             ${LIBDIR}/libVEXAryco.so ${LIBDIR}/cmake/VEXAryco/VEXArycoConfig.cmake
             ${LIBDIR}/pkgconfig/vexaryco.pc)
  if(NOT listing MATCHES "/usr/${file}")
    message(FATAL_ERROR "${dev} lacks /usr/${file}:\n${listing}")
  endif()
endforeach()
if(listing MATCHES "\\./usr/[^ \n]*\\.so\\.[0-9][^ \n]*( ->|\n)")
  message(FATAL_ERROR "${dev} holds the runtime libraries:\n${listing}")
endif()
field(${package_${dev}} Depends depends)
if(NOT depends MATCHES "(^|, )${runtime} \\(= ${VERSION}\\)")
  message(FATAL_ERROR "${dev} depends on '${depends}', not on ${runtime} (= ${VERSION})")
endif()

consume(${root}/usr ${WORK_DIR})

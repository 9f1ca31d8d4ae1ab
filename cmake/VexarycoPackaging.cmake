# Debian packages, by CPack (`cpack -G DEB` in a build folder), named as
# Debian names a library's packages:
#   libvexaryco<SONAME major>  the shared libraries, with their licence
#   libvexaryco-dev            headers, the development links, the CMake
#                              package and the pkg-config file; it depends on
#                              the runtime package of the same version.
# The packages install under /usr.
set(VEXARYCO_PACKAGE_CONTACT "VEXAryco maintainers <maintainers@vexaryco.invalid>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME vexaryco)
set(CPACK_PACKAGE_VENDOR "VEXAryco")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VEXARYCO_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL Runtime Development)

set(_runtime_package libvexaryco${PROJECT_VERSION_MAJOR})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${_runtime_package})
# Each package's synopsis is the project's description; each adds its own line.
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "The shared libraries libVEXAryco and libVEXAry (licence: ${VEXARYCO_LICENSE}).")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libvexaryco-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "Development files: headers (include/vexaryco/), the CMake package VEXAryco and the pkg-config file vexaryco.")
# The runtime package's dependencies come from the libraries' own imports,
# when dpkg-shlibdeps (dpkg-dev) is there to read them.
find_program(VEXARYCO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VEXARYCO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_GENERATE_SHLIBS ON)

include(CPack)

# The packages, made by CPack (`cmake --workflow --preset package`): in
# Debian's split and names, a runtime package with the library and its soname
# link, libtvrnmxfoundation23, and a development package with everything a
# build needs, libtvrnmxfoundation-dev; and a .tar.gz of the same install
# tree. Configure with CMAKE_INSTALL_PREFIX=/usr (the package preset does) so
# that the library goes to Debian's multiarch directory.
set(CPACK_PACKAGE_NAME TvrnMxFoundation)
set(CPACK_PACKAGE_VENDOR "Tavrin Meridane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake)

# Install into a staging root below the packaging prefix (DESTDIR) instead of
# into a prefix inside the staging directory: the install step then sees the
# prefix the package really installs to, and the pkg-config file names it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

# One archive holds both components; the Debian packages are one each.
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(tvrnDebianName libtvrnmxfoundation)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
    "Tavrin Meridane foundation team <foundation@tavrin-meridane.invalid>"
    CACHE STRING "The Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${tvrnDebianName}${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The first line of a description is the package's synopsis.
string(
    CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
           "thread-safe, hierarchical progress reporting - shared library\n"
           "MxProgress: a thread-safe, hierarchical progress object whose every advance is\n"
           "reported to its observers and rolls up into its parent. This package holds the\n"
           "shared library that programs built with it need at run time.")
# Depends from the library's own needs (dpkg-shlibdeps), and a shlibs file so
# that packages built against this one depend on it in turn.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${tvrnDebianName}-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")
string(
    CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
           "thread-safe, hierarchical progress reporting - development files\n"
           "MxProgress: a thread-safe, hierarchical progress object. This package holds\n"
           "the headers, the CMake package (find_package(TvrnMxFoundation)), the\n"
           "pkg-config file and the link to the library that a build needs.")

include(CPack)

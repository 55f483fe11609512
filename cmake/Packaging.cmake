# SPDX-License-Identifier: Apache-2.0
# The packages, made by CPack (`cmake --workflow --preset package`): in
# Debian's split and names, a runtime package with the library and its soname
# link, libtvrnmxfoundation23, a development package with everything a build
# needs, libtvrnmxfoundation-dev, and the example program with its manual
# page, sha256tree; and a .tar.gz of the same install tree. Each Debian
# package carries the licence as Debian's machine-readable copyright file.
# Configure with CMAKE_INSTALL_PREFIX=/usr (the package preset does) so that
# the library goes to Debian's multiarch directory.
set(CPACK_PACKAGE_NAME TvrnMxFoundation)
set(CPACK_PACKAGE_VENDOR "Tavrin Meridane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)

# The program's package is made where the examples are built (the package
# preset builds them, with no tests); a build of the library alone packages
# the library alone.
# Install into a staging root below the packaging prefix (DESTDIR) instead of
# into a prefix inside the staging directory: the install step then sees the
# prefix the package really installs to, and the pkg-config file names it.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})

# One archive holds both components; the Debian packages are one each.
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARGET sha256tree)
    list(APPEND CPACK_COMPONENTS_ALL Sha256Tree)
endif()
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

# The program: what it needs beyond the library is OpenSSL's libcrypto, whose
# package is the one that holds the file it links. dpkg-shlibdeps cannot be
# asked, as it knows nothing of the runtime package built beside it.
if(TARGET sha256tree)
    set(CPACK_DEBIAN_SHA256TREE_PACKAGE_NAME sha256tree)
    set(CPACK_DEBIAN_SHA256TREE_PACKAGE_SECTION utils)
    set(tvrnSha256TreeDepends "${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} (= ${PROJECT_VERSION})")
    get_filename_component(tvrnCrypto "${OPENSSL_CRYPTO_LIBRARY}" REALPATH)
    execute_process(
        COMMAND dpkg-query -S ${tvrnCrypto}
        OUTPUT_VARIABLE tvrnCryptoPackage
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE "[:,].*" "" tvrnCryptoPackage "${tvrnCryptoPackage}")
    if(tvrnCryptoPackage)
        string(APPEND tvrnSha256TreeDepends ", ${tvrnCryptoPackage}")
    endif()
    set(CPACK_DEBIAN_SHA256TREE_PACKAGE_DEPENDS "${tvrnSha256TreeDepends}")
    string(
        CONCAT CPACK_COMPONENT_SHA256TREE_DESCRIPTION
               "parallel SHA-256 of directory trees, with live progress\n"
               "sha256tree prints the SHA256 checksums of every file under each path, line for\n"
               "line as find | sort | sha256sum would, and checks them as sha256sum -c does;\n"
               "it hashes many files at a time and shows a live, nested view of its progress.\n"
               "It is the example program of the TvrnMxFoundation library.")
endif()

# Debian's machine-readable copyright file (DEP-5), in each package's own
# documentation folder, as Debian policy wants of every package.
file(
    WRITE ${PROJECT_BINARY_DIR}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: TvrnMxFoundation\n"
    "Upstream-Contact: ${CPACK_DEBIAN_PACKAGE_MAINTAINER}\n"
    "\n"
    "Files: *\n"
    "Copyright: Tavrin Meridane\n"
    "License: Apache-2.0\n"
    "\n"
    "License: Apache-2.0\n"
    " Licensed under the Apache License, Version 2.0 (the \"License\"); you may not\n"
    " use this file except in compliance with the License. You may obtain a copy of\n"
    " the License at\n"
    " .\n"
    "   http://www.apache.org/licenses/LICENSE-2.0\n"
    " .\n"
    " Unless required by applicable law or agreed to in writing, software\n"
    " distributed under the License is distributed on an \"AS IS\" BASIS, WITHOUT\n"
    " WARRANTIES OR CONDITIONS OF ANY KIND, either express or implied. See the\n"
    " License for the specific language governing permissions and limitations under\n"
    " the License.\n"
    " .\n"
    " On Debian systems, the complete text of the Apache License, Version 2.0, can\n"
    " be found in \"/usr/share/common-licenses/Apache-2.0\".\n")
include(GNUInstallDirs)
set(tvrnDocumented Runtime ${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME} Development
                   ${CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME})
if(TARGET sha256tree)
    list(APPEND tvrnDocumented Sha256Tree sha256tree)
endif()
while(tvrnDocumented)
    list(POP_FRONT tvrnDocumented component package)
    install(
        FILES ${PROJECT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
        COMPONENT ${component})
endwhile()

include(CPack)

# SPDX-License-Identifier: Apache-2.0
# The pkg-config file, TvrnMxFoundation.pc.
#
# pkg-config prints paths as the file writes them, so a prefix found from the
# file's own place (${pcfiledir}/../..) would show in every flag. The file
# instead names the prefix it is installed to, filled in by the install step:
# the flags read -I<prefix>/include, and stay right for an install to another
# prefix (cmake --install --prefix X) and for the packages (/usr; unpacked
# elsewhere, point PKG_CONFIG_SYSROOT_DIR at the root). An absolute libdir or
# includedir is written as it is.
foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
        set(TVRN_MX_FOUNDATION_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
        set(TVRN_MX_FOUNDATION_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
endforeach()
# Left as a placeholder for the second configure_file, at install time.
set(TVRN_MX_FOUNDATION_PC_PREFIX "@tvrnPcPrefix@")
configure_file(${PROJECT_SOURCE_DIR}/cmake/TvrnMxFoundation.pc.in
               ${PROJECT_BINARY_DIR}/TvrnMxFoundation.pc.in @ONLY)

# CMAKE_INSTALL_PREFIX below is the install step's own: --prefix, or the
# packages' /usr. A trailing slash is dropped so that no flag reads "//".
install(
    CODE "string(REGEX REPLACE \"(.)/+$\" \"\\\\1\" tvrnPcPrefix \"\${CMAKE_INSTALL_PREFIX}\")
        configure_file([[${PROJECT_BINARY_DIR}/TvrnMxFoundation.pc.in]]
                       [[${PROJECT_BINARY_DIR}/pkgconfig/TvrnMxFoundation.pc]] @ONLY)"
    COMPONENT Development)
install(
    FILES ${PROJECT_BINARY_DIR}/pkgconfig/TvrnMxFoundation.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT Development)

# SPDX-License-Identifier: Apache-2.0
# Read by cpack for each generator, after the generated CPackConfig.cmake.
#
# A Debian package's synopsis is the first line of its description, and each
# of ours has its own ("... - shared library", "... - development files").
# Given a project summary, CPack would put that one line above both instead.
if(CPACK_GENERATOR STREQUAL "DEB")
    unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()

# SPDX-License-Identifier: Apache-2.0
# `coverage`: the line and branch coverage of src/ by what has run since the
# build, read by gcovr from the counters of a --coverage build (the coverage
# preset; `cmake --workflow --preset coverage` builds, runs the tests and
# prints it). Branches that only throw, or that the compiler proved
# unreachable, are left out: they count exception paths of the standard
# library, not decisions of ours.
#
# The target fails when coverage falls below the floors: a change that
# leaves new code untested shows in CI rather than in a figure nobody reads.
# The branch floor is the figure the tests reached when it was set; raise it
# as they reach more.
if(NOT CMAKE_CXX_FLAGS MATCHES "--coverage")
    add_custom_target(
        coverage
        COMMAND ${CMAKE_COMMAND} -E echo
                "Coverage needs a --coverage build: cmake --workflow --preset coverage"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
    return()
endif()

find_program(TVRN_MX_FOUNDATION_GCOVR gcovr)
if(NOT TVRN_MX_FOUNDATION_GCOVR)
    add_custom_target(
        coverage
        COMMAND ${CMAKE_COMMAND} -E echo "Coverage needs gcovr (Debian: apt-get install gcovr)"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
    return()
endif()

set(TVRN_MX_FOUNDATION_COVERAGE_MIN_LINES
    99
    CACHE STRING "The line coverage of src/, in percent, below which the coverage target fails")
set(TVRN_MX_FOUNDATION_COVERAGE_MIN_BRANCHES
    83
    CACHE STRING "The branch coverage of src/, in percent, below which the coverage target fails")

set(tvrnGcovr
    ${TVRN_MX_FOUNDATION_GCOVR}
    --root
    ${PROJECT_SOURCE_DIR}
    --filter
    ${PROJECT_SOURCE_DIR}/src/
    --object-directory
    ${PROJECT_BINARY_DIR}
    --exclude-throw-branches
    --exclude-unreachable-branches)
add_custom_target(
    coverage
    COMMAND ${tvrnGcovr} --branches
    COMMAND ${tvrnGcovr} --print-summary --fail-under-line ${TVRN_MX_FOUNDATION_COVERAGE_MIN_LINES}
            --fail-under-branch ${TVRN_MX_FOUNDATION_COVERAGE_MIN_BRANCHES}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    VERBATIM)

# SPDX-License-Identifier: Apache-2.0
# The README's first example, a whole program: the first C++ block of its
# "Using it" section, written out as it stands, so that the tests build and
# run what a reader copies and the API reference shows the same text.

# Writes the program to `output`; configuring again follows README.md's edits,
# and `output` changes only when the program does.
function(tvrn_readme_example output)
    set(readme ${PROJECT_SOURCE_DIR}/README.md)
    set_property(
        DIRECTORY
        APPEND
        PROPERTY CMAKE_CONFIGURE_DEPENDS ${readme})
    file(READ ${readme} text)
    string(FIND "${text}" "\n## Using it\n" section)
    if(section EQUAL -1)
        message(FATAL_ERROR "README.md has no section 'Using it'")
    endif()
    string(SUBSTRING "${text}" ${section} -1 text)
    string(FIND "${text}" "\n```cpp\n" start)
    if(start EQUAL -1)
        message(FATAL_ERROR "README.md's section 'Using it' has no C++ block")
    endif()
    math(EXPR start "${start} + 8")
    string(SUBSTRING "${text}" ${start} -1 text)
    string(FIND "${text}" "\n```\n" end)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${text}" 0 ${end} program)
    file(WRITE ${output}.new "${program}")
    configure_file(${output}.new ${output} COPYONLY)
endfunction()

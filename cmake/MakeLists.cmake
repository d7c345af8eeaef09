# tevra_make_list(var makefile name): the words of the "name += ..." lines of an EPICS Makefile
# (comments after '#' left out), so CMake builds from the lists EPICS make reads.
# SPDX-License-Identifier: MIT
function(tevra_make_list var makefile name)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${makefile})
  file(STRINGS ${makefile} lines REGEX "^${name}[ \t]*\\+=")
  set(words)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(REGEX REPLACE "^[^=]*=" "" line "${line}")
    separate_arguments(lineWords UNIX_COMMAND "${line}")
    list(APPEND words ${lineWords})
  endforeach()
  set(${var} ${words} PARENT_SCOPE)
endfunction()

# The module's version from configure/CONFIG_TEVRACOMM_VERSION, where EPICS make reads it too:
# sets TEVRACOMM_VERSION, TEVRACOMM_REVISION, TEVRACOMM_MODIFICATION and TEVRACOMM_VERSION_FULL.
# tevra_version_header(dir) writes dir/tevraCommVersion.h from src/tevraCommVersion.h.in.
# SPDX-License-Identifier: MIT
get_filename_component(tevraTop ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(tevraVersionFile ${tevraTop}/configure/CONFIG_TEVRACOMM_VERSION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tevraVersionFile})
foreach(part VERSION REVISION MODIFICATION)
  file(STRINGS ${tevraVersionFile} line REGEX "^TEVRACOMM_${part}[ \t]*=")
  string(REGEX REPLACE "^[^=]*=[ \t]*([0-9]+)[ \t]*$" "\\1" TEVRACOMM_${part} "${line}")
  if(NOT TEVRACOMM_${part} MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${tevraVersionFile}: no TEVRACOMM_${part} = <number> line")
  endif()
endforeach()
set(TEVRACOMM_VERSION_FULL ${TEVRACOMM_VERSION}.${TEVRACOMM_REVISION}.${TEVRACOMM_MODIFICATION})

function(tevra_version_header dir)
  configure_file(${tevraTop}/src/tevraCommVersion.h.in ${dir}/tevraCommVersion.h @ONLY)
endfunction()

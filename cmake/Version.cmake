# The module's version from configure/CONFIG_TEVRACOMM_VERSION, where EPICS make reads it too:
# sets TEVRACOMM_VERSION, TEVRACOMM_REVISION, TEVRACOMM_MODIFICATION and TEVRACOMM_VERSION_FULL
# (the release, for the project, the sonames and pkg-config). tevra_version_header(target dir)
# makes dir/tevraCommVersion.h from src/tevraCommVersion.h.in before target at every build,
# with the commit that scripts/source-version.sh names; as a script,
# cmake -DTEVRA_VERSION_HEADER=FILE -P cmake/Version.cmake, it (re)writes that header.
# SPDX-License-Identifier: MIT
get_filename_component(tevraTop ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
set(tevraVersionFile ${tevraTop}/configure/CONFIG_TEVRACOMM_VERSION)
foreach(part VERSION REVISION MODIFICATION)
  file(STRINGS ${tevraVersionFile} line REGEX "^TEVRACOMM_${part}[ \t]*=")
  string(REGEX REPLACE "^[^=]*=[ \t]*([0-9]+)[ \t]*$" "\\1" TEVRACOMM_${part} "${line}")
  if(NOT TEVRACOMM_${part} MATCHES "^[0-9]+$")
    message(FATAL_ERROR "${tevraVersionFile}: no TEVRACOMM_${part} = <number> line")
  endif()
endforeach()
set(TEVRACOMM_VERSION_FULL ${TEVRACOMM_VERSION}.${TEVRACOMM_REVISION}.${TEVRACOMM_MODIFICATION})

# The header, rewritten only when its text changes, so that a build recompiles only then.
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${tevraTop}/scripts/source-version.sh ${tevraTop} ${TEVRACOMM_VERSION_FULL}
    OUTPUT_VARIABLE TEVRACOMM_SOURCE_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  configure_file(${tevraTop}/src/tevraCommVersion.h.in ${TEVRA_VERSION_HEADER} @ONLY)
  return()
endif()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${tevraVersionFile})

function(tevra_version_header target dir)
  add_custom_target(tevraVersionHeader
    COMMAND ${CMAKE_COMMAND} -DTEVRA_VERSION_HEADER=${dir}/tevraCommVersion.h
      -P ${tevraTop}/cmake/Version.cmake
    BYPRODUCTS ${dir}/tevraCommVersion.h
    COMMENT "tevraCommVersion.h: the release and the commit")
  add_dependencies(${target} tevraVersionHeader)
endfunction()
